#include "server/http/http_date.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

namespace encore {
namespace {

// Sunday must stay first: formatHttpDate indexes this table with tm_wday, which counts from 0 for
// Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexed from 0 as tm_mon is; the scanners add 1 to reach the 1..12 of CivilTime.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fields as scanned, with only their digit count checked. A 31st of February can stand here until
// validDate refuses it.
struct CivilTime {
  int64_t Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// Reads the fixed fields of a date front to back; every mismatch leaves
// `ok` false and the remaining reads harmless.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  // pos_ never passes the end of the text, so substr cannot throw; near the end it yields a
  // shorter piece, which fails the comparison.
  void literal(std::string_view expected) {
    if (ok_ && text_.substr(pos_, expected.size()) == expected) {
      pos_ += expected.size();
    } else {
      ok_ = false;
    }
  }

  // One of `names`, longest match not needed: no name is a prefix of another.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (text_.substr(pos_, names[i].size()) == names[i]) {
        pos_ += names[i].size();
        return static_cast<int>(i);
      }
    }
    // The 0 returned on failure is also the index of the first name, so a caller can trust the
    // result only after finished() has returned true.
    ok_ = false;
    return 0;
  }

  // Exactly `width` decimal digits.
  int digits(size_t width) {
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      // Signs and blanks are refused here, so a field is never negative, and the widths in use (at
      // most 4) cannot overflow an int.
      if (!ok_ || pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // asctime's day of the month: two digits, or a space and one digit.
  int paddedDay() {
    // Takes " 6" as 6; without a leading space two digits are required, so "06" passes and "6 "
    // does not.
    if (ok_ && pos_ < text_.size() && text_[pos_] == ' ') {
      ++pos_;
      return digits(1);
    }
    return digits(2);
  }

  void timeOfDay(CivilTime& t) {
    t.Hour = digits(2);
    literal(":");
    t.Minute = digits(2);
    literal(":");
    t.Second = digits(2);
  }

  // Requiring the end of the text as well turns away a date followed by anything else, even a
  // blank.
  bool finished() const { return ok_ && pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<CivilTime> scanImfFixdate(std::string_view text) {
  DateScanner s(text);
  CivilTime t;
  s.name(kDays);
  s.literal(", ");
  t.Day = s.digits(2);
  s.literal(" ");
  t.Month = s.name(kMonths) + 1;
  s.literal(" ");
  t.Year = s.digits(4);
  s.literal(" ");
  s.timeOfDay(t);
  s.literal(" GMT");
  if (!s.finished()) return std::nullopt;
  return t;
}

std::optional<CivilTime> scanRfc850Date(std::string_view text) {
  DateScanner s(text);
  CivilTime t;
  s.name(kLongDays);
  s.literal(", ");
  t.Day = s.digits(2);
  s.literal("-");
  t.Month = s.name(kMonths) + 1;
  s.literal("-");
  const int shortYear = s.digits(2);
  t.Year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  s.literal(" ");
  s.timeOfDay(t);
  s.literal(" GMT");
  if (!s.finished()) return std::nullopt;
  return t;
}

std::optional<CivilTime> scanAsctimeDate(std::string_view text) {
  DateScanner s(text);
  CivilTime t;
  s.name(kDays);
  s.literal(" ");
  t.Month = s.name(kMonths) + 1;
  s.literal(" ");
  t.Day = s.paddedDay();
  s.literal(" ");
  s.timeOfDay(t);
  s.literal(" ");
  t.Year = s.digits(4);
  if (!s.finished()) return std::nullopt;
  return t;
}

// The calendar date of `t`, when it names a real day (the 29th of February
// only in a leap year) and a time of day without leap seconds.
std::optional<std::chrono::year_month_day> validDate(const CivilTime& t) {
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(t.Year)},
                                         std::chrono::month{static_cast<unsigned>(t.Month)},
                                         std::chrono::day{static_cast<unsigned>(t.Day)}};
  // year_month_day accepts any numbers when built, so ok() has to reject day 0 or day 31 of a
  // short month. The time fields cannot be negative, which leaves only upper bounds to test.
  if (!date.ok() || t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
  return date;
}

}  // namespace

std::string formatHttpDate(std::time_t seconds) {
  // 0001-01-01 to 9999-12-31: four-digit years, which the calendar of
  // std::chrono turns into fields without gmtime_r's lock on the time zone
  // (every file reply formats its Last-Modified).
  constexpr std::time_t kFirst = -62135596800;
  constexpr std::time_t kLast = 253402300799;
  if (seconds < kFirst || seconds > kLast) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday], utc.tm_mday,
                       kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  const auto time = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  const auto two = [](char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char text[29];
  const std::string_view weekday = kDays[std::chrono::weekday{day}.c_encoding()];
  const std::string_view month = kMonths[static_cast<unsigned>(date.month()) - 1];
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  std::copy(weekday.begin(), weekday.end(), text);
  text[3] = ',';
  text[4] = ' ';
  two(text + 5, static_cast<unsigned>(date.day()));
  text[7] = ' ';
  std::copy(month.begin(), month.end(), text + 8);
  text[11] = ' ';
  two(text + 12, year / 100);
  two(text + 14, year % 100);
  text[16] = ' ';
  two(text + 17, static_cast<unsigned>(clock.hours().count()));
  text[19] = ':';
  two(text + 20, static_cast<unsigned>(clock.minutes().count()));
  text[22] = ':';
  two(text + 23, static_cast<unsigned>(clock.seconds().count()));
  std::copy_n(" GMT", 4, text + 25);
  return std::string(text, sizeof text);
}

Result<int64_t> parseHttpDate(std::string_view text) {
  std::optional<CivilTime> t = scanImfFixdate(text);
  if (!t) t = scanRfc850Date(text);
  if (!t) t = scanAsctimeDate(text);
  std::optional<std::chrono::year_month_day> date = t ? validDate(*t) : std::nullopt;
  if (!date) return fail("invalid HTTP date");
  const auto days = std::chrono::sys_days{*date}.time_since_epoch().count();
  // Widening before the multiplication keeps late dates from overflowing 32 bits. For 6 November
  // 1994, 08:49:37: 9075 * 86400 + 28800 + 2940 + 37 = 784111777.
  return int64_t{days} * 86400 + t->Hour * 3600 + t->Minute * 60 + t->Second;
}

}  // namespace encore
