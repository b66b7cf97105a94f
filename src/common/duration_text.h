// The text form of a duration, as operators read it in the access log and in
// the listener's retry line: "0s", "999ns", "52.3µs", "1.234567ms", "1m30s",
// "2h0m0s". Durations above one minute are cut to whole seconds first, so
// they never show decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace encore {

// Room for any text: the longest, that of INT64_MIN nanoseconds
// ("-2562047h47m16.854775808s"), takes 25 bytes.
inline constexpr size_t kLongestLatencyText = 32;

std::string formatLatency(int64_t nanoseconds);
// The same text, written at `out` (room for kLongestLatencyText bytes);
// returns the end of what was written.
char* writeLatency(char* out, int64_t nanoseconds);

}  // namespace encore
