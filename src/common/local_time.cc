#include "common/local_time.h"

#include <ctime>

namespace encore {
namespace {

// The local date and time of one whole second since the epoch.
struct LocalSecond {
  std::time_t Second = 0;
  bool Known = false;
  std::tm Fields{};
};

// The broken-down local time of `second`, from this thread's memory of the
// last second it converted when that is the same second (see the header).
const std::tm& localFields(std::time_t second) {
  thread_local LocalSecond last;
  if (!last.Known || last.Second != second) {
    std::tm fields{};  // defined even should the conversion fail
    localtime_r(&second, &fields);
    last = LocalSecond{second, true, fields};
  }
  return last.Fields;
}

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

// The text of the last second this thread formatted, with the separators
// it was formatted with: a log line per request asks for the same second
// thousands of times.
struct FormattedSecond {
  std::time_t Second = 0;
  bool Known = false;
  std::string DateSeparator;
  std::string Middle;
  std::string Text;
};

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

void appendLocalDateTime(std::string& out, std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                         std::string_view middle) {
  // floor, not a cast: a time before 1970 belongs to the second before it.
  const auto second =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
  thread_local FormattedSecond last;
  if (!last.Known || last.Second != second || last.DateSeparator != dateSeparator || last.Middle != middle) {
    last.Text.clear();
    formatFields(last.Text, localFields(second), dateSeparator, middle);
    last.Second = second;
    last.DateSeparator = dateSeparator;
    last.Middle = middle;
    last.Known = true;
  }
  out += last.Text;
}

std::string formatLocalDateTime(std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                                std::string_view middle) {
  std::string text;
  appendLocalDateTime(text, when, dateSeparator, middle);
  return text;
}

}  // namespace encore
