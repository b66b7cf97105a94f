// The cross-origin policy the service runs with: which browser pages may call
// it from another origin, and what their requests and replies may carry. The
// front end runs on port 3000, on the developer's own machine
// (http://localhost:3000) or under its service name on the deployment network
// (http://frontend:3000); ENCORE_ALLOWED_ORIGINS replaces those two, for a
// dev server on another port or a front end under a real domain.
//
// An origin is what a browser sends in its Origin header: scheme "://" host,
// and ":" port only when the port is not the scheme's default. The stage
// compares that text byte for byte, so an entry that no browser can send
// (a path, a trailing "/", ":80" on http, a wildcard) would silently admit
// nobody; such an entry is refused at start instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/pipeline/cross_origin.h"

namespace encore {

// The origins allowed when ENCORE_ALLOWED_ORIGINS is unset or empty.
std::vector<std::string> builtInFrontEndOrigins();

// Splits a comma-separated list of origins ("http://localhost:5173,
// https://music.example.org"); blanks around an entry are dropped. Fails,
// naming the variable, the entry and what is wrong with it, on an empty entry
// or one that is not scheme://host[:port] with scheme http or https (in lower
// case), a host name, IPv4 or bracketed IPv6 address, and a port from 1 to
// 65535 other than the scheme's default, without leading zeros.
Result<std::vector<std::string>> parseAllowedOrigins(std::string_view text);

// The longest ENCORE_CORS_MAX_AGE_SECONDS accepted, a day: browsers cap
// the time they keep a preflight's answer at their own limit anyway.
inline constexpr int64_t kLongestPreflightMaxAge = 86400;

// ENCORE_CORS_MAX_AGE_SECONDS, `value` null when it is unset: how long a
// browser may keep a preflight's answer. Unset or empty gives 0, which
// announces no maximum age; otherwise a whole number of seconds from 1 to
// kLongestPreflightMaxAge, and anything else fails naming the variable.
Result<int64_t> readPreflightMaxAge(const char* value);

// The service's policy. `allowedOrigins` is the value of
// ENCORE_ALLOWED_ORIGINS, nullptr when it is unset; unset or empty keeps the
// built-in origins. Methods GET, POST, PUT, DELETE, OPTIONS; request headers
// Origin, Content-Type, Accept, Authorization, X-Metrics-Size; exposed reply
// header Content-Length; credentials allowed; `preflightMaxAge` seconds of
// preflight maximum age (0: none announced, the default). Fails as
// parseAllowedOrigins does.
Result<CrossOriginPolicy> frontEndPolicy(const char* allowedOrigins, int64_t preflightMaxAge = 0);

}  // namespace encore
