#include "server/pipeline/recovery_stage.h"

namespace encore {

// Placeholder: turns any escaping failure into a 500 without a report.
ChainEntry newRecoveryStage() {
  return [](RequestContext& context) {
    try {
      context.continueChain();
    } catch (...) {
      context.abortWithStatus(500);
    }
  };
}

}  // namespace encore
