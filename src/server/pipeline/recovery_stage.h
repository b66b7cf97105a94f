// The recovery stage: catches a failure that escapes a later stage or the
// handler, reports it on standard error and answers 500.
#pragma once

#include "server/pipeline/request_context.h"

namespace encore {

ChainEntry newRecoveryStage();

}  // namespace encore
