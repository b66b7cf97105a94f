#include "common/duration_text.h"

#include <charconv>
#include <cstring>

namespace encore {
namespace {

constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Every access-log line carries a latency: the text is written straight
// into a buffer, without the checks of a string that grows piece by piece.
char* writeNumber(char* out, uint64_t value) {
  // 20 digits hold any uint64_t, and the callers leave room for them.
  return std::to_chars(out, out + 20, value).ptr;
}

char* writeText(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// The whole and `Digits` fraction digits of `value` / `Unit`, with trailing
// zeros of the fraction (and a bare point) dropped. The unit is a constant
// of each caller, so the divisions become multiplications.
template <uint64_t Unit, int Digits>
char* writeFixed(char* out, uint64_t value) {
  out = writeNumber(out, value / Unit);
  uint64_t rest = value % Unit;
  if (rest == 0) return out;
  int length = Digits;
  while (rest % 10 == 0) {
    rest /= 10;
    --length;
  }
  *out++ = '.';
  for (int i = length - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return out + length;
}

}  // namespace

std::string formatLatency(int64_t nanoseconds) {
  char buffer[kLongestLatencyText];
  return std::string(buffer, writeLatency(buffer, nanoseconds));
}

char* writeLatency(char* out, int64_t nanoseconds) {
  // Above one minute the fraction of a second is noise to an operator.
  if (nanoseconds > kMinute) nanoseconds -= nanoseconds % kSecond;
  if (nanoseconds == 0) return writeText(out, "0s", 2);

  const bool negative = nanoseconds < 0;
  // Magnitude as unsigned so that INT64_MIN has one.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (negative) *out++ = '-';

  if (magnitude < static_cast<uint64_t>(kMicrosecond)) return writeText(writeNumber(out, magnitude), "ns", 2);
  if (magnitude < static_cast<uint64_t>(kMillisecond)) {
    return writeText(writeFixed<kMicrosecond, 3>(out, magnitude), "\u00b5s", 3);
  }
  if (magnitude < static_cast<uint64_t>(kSecond)) {
    return writeText(writeFixed<kMillisecond, 6>(out, magnitude), "ms", 2);
  }

  if (magnitude >= static_cast<uint64_t>(kHour)) {
    out = writeNumber(out, magnitude / kHour);
    *out++ = 'h';
    magnitude %= kHour;
    out = writeNumber(out, magnitude / kMinute);
    *out++ = 'm';
    magnitude %= kMinute;
  } else if (magnitude >= static_cast<uint64_t>(kMinute)) {
    out = writeNumber(out, magnitude / kMinute);
    *out++ = 'm';
    magnitude %= kMinute;
  }
  return writeText(writeFixed<kSecond, 9>(out, magnitude), "s", 1);
}

}  // namespace encore
