// The cross-origin stage: lets browser pages on the allowed front-end origins
// call the service, answers their preflights and refuses other origins.
//
// Per request, the first of these that applies decides:
//   1. no Origin (or an empty one)            -> nothing
//   2. Origin is http(s):// + the request host -> nothing (same host)
//   3. Origin not in the allowed list          -> 403, empty body, chain stops
//   4. method "OPTIONS" (exactly)              -> preflight headers, 204
//   5. anything else                           -> ordinary headers, go on
// Origins are compared byte for byte with the normalised list. The stage
// never calls continueChain: returning lets the next entry run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/pipeline/request_context.h"

namespace encore {

struct CrossOriginPolicy {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> ExposedHeaders;
  bool CredentialsAllowed = false;
  int64_t PreflightMaxAge = 0;  // seconds; 0 announces no maximum age
};

// Builds the stage once at start, with the failure of compileCrossOriginPolicy.
Result<ChainEntry> buildCrossOriginPolicy(const CrossOriginPolicy& policy);

}  // namespace encore
