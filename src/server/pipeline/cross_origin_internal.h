// The cross-origin stage's parts, for its own file and its tests: the
// compiled form of a policy and the per-request step.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "server/pipeline/cross_origin.h"

namespace encore {

// Reply headers in the order they were built; a name may carry several
// values, each sent as a header line of its own.
using ReplyHeaderSet = std::vector<std::pair<std::string, HeaderMap::Values>>;

// The policy as the stage uses it, built once at start and read-only after.
struct CompiledCrossOriginPolicy {
  std::vector<std::string> Origins;      // AllowedOrigins, normalised
  ReplyHeaderSet OrdinaryReplyHeaders;   // for requests from allowed origins
  ReplyHeaderSet PreflightReplyHeaders;  // for OPTIONS from allowed origins
};

// Each entry trimmed of white space and lower-cased; later duplicates are
// dropped, the rest keep the order of their first occurrence.
std::vector<std::string> normalizeTokenList(const std::vector<std::string>& tokens);

// Normalises the lists and builds both header sets. Fails when an allowed
// origin, as configured, begins with neither "http://" nor "https://".
Result<CompiledCrossOriginPolicy> compileCrossOriginPolicy(const CrossOriginPolicy& policy);

// The stage's work for one request (steps 1 to 5 above).
void applyCrossOriginPolicy(const CompiledCrossOriginPolicy& policy, RequestContext& context);

}  // namespace encore
