// The access-log stage: times the rest of the chain and writes one line per
// request to standard output once it returns.
#pragma once

#include "server/pipeline/request_context.h"

namespace encore {

struct AccessLogSettings {};

ChainEntry newAccessLogStage(const AccessLogSettings& settings);

}  // namespace encore
