#include "service/health_check.h"

#include <string>

namespace encore {

void handleHealthCheck(RequestContext& context) {
  // The same bytes every time: encoded once.
  static const std::string body = encodeJson({{"status", "ok"}, {"message", "Backend API service is running"}});
  context.writeEncodedJson(200, body);
}

}  // namespace encore
