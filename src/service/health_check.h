// GET /health: tells a monitor that the service is up.
#pragma once

#include "server/pipeline/request_context.h"

namespace encore {

// Answers 200 with {"message":"Backend API service is running","status":"ok"}.
// Reads nothing from the request.
void handleHealthCheck(RequestContext& context);

}  // namespace encore
