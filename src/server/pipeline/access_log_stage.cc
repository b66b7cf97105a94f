#include "server/pipeline/access_log_stage.h"

namespace encore {

// Placeholder: runs the chain and logs nothing yet.
ChainEntry newAccessLogStage(const AccessLogSettings&) {
  return [](RequestContext& context) { context.continueChain(); };
}

}  // namespace encore
