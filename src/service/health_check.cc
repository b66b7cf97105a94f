#include "service/health_check.h"

namespace encore {

void handleHealthCheck(RequestContext& context) {
  context.writeJson(200, {{"status", "ok"}, {"message", "Backend API service is running"}});
}

}  // namespace encore
