// A time limit given as a setting, in seconds: the connections' limits and
// the TLS handshake's are read by the same rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"

namespace encore {

// The longest limit accepted: a day is far beyond any sensible one, and
// keeps the sums of times small.
inline constexpr int64_t kLongestTimeLimitSeconds = 86400;

// One limit, the variable `name`, through `lookup` (getenv's shape). Unset
// or empty means no limit. A value must be a number of seconds above 0 and
// at most a day, with at most three decimals ("30", "2.5"); anything else
// fails with a text naming the variable, its value and that rule.
Result<std::optional<std::chrono::milliseconds>> readTimeLimit(const std::function<const char*(const char*)>& lookup,
                                                               const char* name);

}  // namespace encore
