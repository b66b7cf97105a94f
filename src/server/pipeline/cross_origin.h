// The cross-origin stage: lets browser pages on the allowed front-end origins
// call the service, answers their preflights and refuses other origins.
#pragma once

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

// Builds the stage once at start. Fails when an origin lacks "http://" or
// "https://".
Result<ChainEntry> buildCrossOriginPolicy(const CrossOriginPolicy& policy);

}  // namespace encore
