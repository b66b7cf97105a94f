#include "server/pipeline/cross_origin.h"

namespace encore {

// Placeholder: lets every request through unchanged.
Result<ChainEntry> buildCrossOriginPolicy(const CrossOriginPolicy&) {
  return ChainEntry([](RequestContext&) {});
}

}  // namespace encore
