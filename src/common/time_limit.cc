#include "common/time_limit.h"

#include <charconv>
#include <string>
#include <string_view>

namespace encore {
namespace {

// "30", "2.5", "0.125": whole seconds and up to three decimals, above zero.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) || fraction.size() > 3) return std::nullopt;
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (error != std::errc() || end != whole.data() + whole.size() || seconds > kLongestTimeLimitSeconds) {
    return std::nullopt;
  }
  int64_t millis = seconds * 1000;
  int64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    millis += (c - '0') * scale;
    scale /= 10;
  }
  if (millis <= 0) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

}  // namespace

Result<std::optional<std::chrono::milliseconds>> readTimeLimit(const std::function<const char*(const char*)>& lookup,
                                                               const char* name) {
  const char* value = lookup(name);
  if (value == nullptr || *value == '\0') return std::optional<std::chrono::milliseconds>();
  auto limit = parseSeconds(value);
  if (!limit) {
    return fail(std::string("invalid ") + name + " \"" + value + "\": want seconds above 0 and at most " +
                std::to_string(kLongestTimeLimitSeconds) + ", with at most three decimals (30, 2.5)");
  }
  return limit;
}

}  // namespace encore
