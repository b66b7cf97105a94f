#include "server/http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace encore {
namespace {

TEST(FormatHttpDateTest, WritesImfFixdateInUtc) {
  const struct {
    int64_t seconds;
    const char* text;
  } kCases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // a leap day of a year divisible by 400
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // and 2100, which has none
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},  // past four digits, as the C library writes it
  };
  for (const auto& c : kCases) EXPECT_EQ(formatHttpDate(static_cast<std::time_t>(c.seconds)), c.text) << c.seconds;
}

TEST(FormatHttpDateTest, AgreesWithTheCLibrarysCalendarAcrossCenturies) {
  // A step of a prime number of seconds visits every weekday, hour and
  // minute over the years 1600 to 2400.
  for (int64_t seconds = -11676096000; seconds < 13569465600; seconds += 7919 * 3607) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ASSERT_NE(gmtime_r(&at, &utc), nullptr);
    char expected[64];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    ASSERT_EQ(formatHttpDate(at), expected) << seconds;
  }
}

// The two-digit years sit on both sides of the century choice: 69 is read as 1969, giving -365 *
// 86400 = -31536000 seconds, and 00 as 2000. The first and last rows by year, 0001 and 9999, need
// 64-bit seconds.
TEST(ParseHttpDateTest, AcceptsTheThreeForms) {
  const struct {
    const char* text;
    int64_t want;
  } kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime, space-padded day
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},  // leap day of a 400-year
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -365 * 86400},  // 69 -> 1969
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},      // 00 -> 2000
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},         // wrong weekday: not checked
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseHttpDate(c.text);
    // A failed parse must stop here, since the next line dereferences the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.want);
  }
}

// Most rows change one detail of a valid date, such as letter case, padding, a field's range or a
// space at either end. Each must give the same error message, whichever rule it breaks.
TEST(ParseHttpDateTest, RejectsMalformedDates) {
  const char* kCases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",  // November has 30 days
      "Sun, 29 Feb 1900 08:49:37 GMT",  // 1900 is no leap year
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 23:60:00 GMT",
      "Sun, 06 Nov 1994 23:59:60 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",  // RFC 850 needs the long day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",  // asctime pads the day with a space
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun, 06 Nov 1994 08:49:37",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    auto parsed = parseHttpDate(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message, "invalid HTTP date");
  }
}

TEST(ParseHttpDateTest, RoundTripsFormattedDates) {
  // -86401 is 30 Dec 1969 23:59:59. Rounding the day count toward zero instead of down would put
  // it on the wrong day.
  for (int64_t seconds : {int64_t{0}, int64_t{1}, int64_t{1700000000}, int64_t{-86401}, int64_t{4102444800}}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(parseHttpDate(formatHttpDate(seconds)).value(), seconds);
  }
}

}  // namespace
}  // namespace encore
