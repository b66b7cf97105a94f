#include "common/local_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace encore {
namespace {

// The clock counts nanoseconds in 64 bits, about 292 years either side of
// 1970, so every year it can name has four digits.
using ClockYears = std::chrono::duration<int64_t, std::chrono::years::period>;
static_assert(std::chrono::duration_cast<ClockYears>(std::chrono::system_clock::duration::max()).count() < 9999 - 1970);
static_assert(std::chrono::duration_cast<ClockYears>(std::chrono::system_clock::duration::min()).count() > 1000 - 1970);

// `value` (0..99) as two digits.
void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

void formatFields(std::string& out, const std::tm& local, std::string_view dateSeparator, std::string_view middle) {
  const int year = local.tm_year + 1900;
  appendTwoDigits(out, year / 100);
  appendTwoDigits(out, year % 100);
  out += dateSeparator;
  appendTwoDigits(out, local.tm_mon + 1);
  out += dateSeparator;
  appendTwoDigits(out, local.tm_mday);
  out += middle;
  appendTwoDigits(out, local.tm_hour);
  out += ':';
  appendTwoDigits(out, local.tm_min);
  out += ':';
  appendTwoDigits(out, local.tm_sec);
}

}  // namespace

void appendLocalDateTime(std::string& out, std::time_t second, std::string_view dateSeparator,
                         std::string_view middle) {
  std::tm fields{};  // defined even should the conversion fail
  localtime_r(&second, &fields);
  formatFields(out, fields, dateSeparator, middle);
}

void appendLocalDateTime(std::string& out, std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                         std::string_view middle) {
  // floor, not a cast: a time before 1970 belongs to the second before it.
  appendLocalDateTime(
      out, static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count()),
      dateSeparator, middle);
}

size_t writeLocalDateTime(char* out, size_t capacity, std::chrono::system_clock::time_point when,
                          const char* dateSeparator, const char* middle) {
  if (capacity == 0) return 0;
  const auto second =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
  std::tm local{};
  localtime_r(&second, &local);
  const int written =
      std::snprintf(out, capacity, "%04d%s%02d%s%02d%s%02d:%02d:%02d", local.tm_year + 1900, dateSeparator,
                    local.tm_mon + 1, dateSeparator, local.tm_mday, middle, local.tm_hour, local.tm_min, local.tm_sec);
  if (written < 0) {
    out[0] = '\0';
    return 0;
  }
  return std::min(static_cast<size_t>(written), capacity - 1);
}

std::string formatLocalDateTime(std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                                std::string_view middle) {
  std::string text;
  appendLocalDateTime(text, when, dateSeparator, middle);
  return text;
}

}  // namespace encore
