// POST /: reads the metrics upload, picks the track and sends it.
#pragma once

#include "server/pipeline/request_context.h"

namespace encore {

void handleMetricsUpload(RequestContext& context);

}  // namespace encore
