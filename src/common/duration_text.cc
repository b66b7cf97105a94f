#include "common/duration_text.h"

#include <charconv>

namespace encore {
namespace {

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Every access-log line carries a latency, so these stay clear of
// allocation-heavy formatting.
void appendNumber(std::string& text, uint64_t value) {
  char digits[20];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;  // 20 digits hold any uint64_t
  text.append(digits, end);
}

// The whole and `Digits` fraction digits of `value` / `Unit`, with trailing
// zeros of the fraction (and a bare point) dropped. The unit is a constant
// of each caller, so the divisions become multiplications.
template <uint64_t Unit, int Digits>
void appendFixed(std::string& text, uint64_t value) {
  appendNumber(text, value / Unit);
  uint64_t rest = value % Unit;
  if (rest == 0) return;
  char fraction[Digits];
  for (int i = Digits - 1; i >= 0; --i) {
    fraction[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  int length = Digits;
  while (length > 0 && fraction[length - 1] == '0') --length;
  text.push_back('.');
  text.append(fraction, static_cast<size_t>(length));
}

}  // namespace

std::string formatLatency(int64_t nanoseconds) {
  std::string text;
  appendLatency(text, nanoseconds);
  return text;
}

void appendLatency(std::string& text, int64_t nanoseconds) {
  // Above one minute the fraction of a second is noise to an operator.
  if (nanoseconds > kMinute) nanoseconds -= nanoseconds % kSecond;
  if (nanoseconds == 0) {
    text += "0s";
    return;
  }

  const bool negative = nanoseconds < 0;
  // Magnitude as unsigned so that INT64_MIN has one.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (negative) text.push_back('-');

  if (magnitude < static_cast<uint64_t>(kMicrosecond)) {
    appendNumber(text, magnitude);
    text += "ns";
    return;
  }
  if (magnitude < static_cast<uint64_t>(kMillisecond)) {
    appendFixed<kMicrosecond, 3>(text, magnitude);
    text += "\u00b5s";
    return;
  }
  if (magnitude < static_cast<uint64_t>(kSecond)) {
    appendFixed<kMillisecond, 6>(text, magnitude);
    text += "ms";
    return;
  }

  if (magnitude >= static_cast<uint64_t>(kHour)) {
    appendNumber(text, magnitude / kHour);
    text.push_back('h');
    magnitude %= kHour;
    appendNumber(text, magnitude / kMinute);
    text.push_back('m');
    magnitude %= kMinute;
  } else if (magnitude >= static_cast<uint64_t>(kMinute)) {
    appendNumber(text, magnitude / kMinute);
    text.push_back('m');
    magnitude %= kMinute;
  }
  appendFixed<kSecond, 9>(text, magnitude);
  text += "s";
}

}  // namespace encore
