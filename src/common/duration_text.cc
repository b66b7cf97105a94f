#include "common/duration_text.h"

#include <fmt/format.h>

namespace encore {
namespace {

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// `whole` and `fraction` digits of `value` / `unit`, with trailing zeros of
// the fraction (and a bare point) dropped.
std::string fixed(uint64_t value, uint64_t unit, int digits) {
  std::string text = fmt::format("{}", value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return text;
  std::string decimals = fmt::format("{:0{}d}", rest, digits);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

}  // namespace

std::string formatLatency(int64_t nanoseconds) {
  // Above one minute the fraction of a second is noise to an operator.
  if (nanoseconds > kMinute) nanoseconds -= nanoseconds % kSecond;
  if (nanoseconds == 0) return "0s";

  const bool negative = nanoseconds < 0;
  // Magnitude as unsigned so that INT64_MIN has one.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string text = negative ? "-" : "";

  if (magnitude < static_cast<uint64_t>(kMicrosecond)) return text + fmt::format("{}ns", magnitude);
  if (magnitude < static_cast<uint64_t>(kMillisecond)) return text + fixed(magnitude, kMicrosecond, 3) + "\u00b5s";
  if (magnitude < static_cast<uint64_t>(kSecond)) return text + fixed(magnitude, kMillisecond, 6) + "ms";

  if (magnitude >= static_cast<uint64_t>(kHour)) {
    text += fmt::format("{}h", magnitude / kHour);
    magnitude %= kHour;
    text += fmt::format("{}m", magnitude / kMinute);
    magnitude %= kMinute;
  } else if (magnitude >= static_cast<uint64_t>(kMinute)) {
    text += fmt::format("{}m", magnitude / kMinute);
    magnitude %= kMinute;
  }
  return text + fixed(magnitude, kSecond, 9) + "s";
}

}  // namespace encore
