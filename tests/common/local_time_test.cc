#include "common/local_time.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

namespace encore {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Each row gets its own second, whatever the row before it was.
TEST(LocalTimeTest, EachTimeGetsItsOwnSecondWhateverCameBefore) {
  setenv("TZ", "UTC", 1);
  tzset();
  const sys_days jan2{year{2024} / 1 / 2};
  const struct {
    system_clock::time_point when;
    const char* want;
  } kCases[] = {
      {jan2 + 15h + 4min + 5s, "2024/01/02 15:04:05"},
      {jan2 + 15h + 4min + 5s + 999ms, "2024/01/02 15:04:05"},  // same second, later fraction
      {jan2 + 15h + 4min + 6s, "2024/01/02 15:04:06"},          // the next second
      {jan2 + 24h + 15h + 4min + 6s, "2024/01/03 15:04:06"},    // same time of day, next day
      {jan2 + 15h + 4min + 5s + 500ms, "2024/01/02 15:04:05"},  // backwards
      {sys_days{year{2024} / 12 / 31} + 23h + 59min + 59s + 999ms, "2024/12/31 23:59:59"},
      {sys_days{year{2025} / 1 / 1}, "2025/01/01 00:00:00"},        // across midnight and the year
      {system_clock::time_point{} - 500ms, "1969/12/31 23:59:59"},  // before 1970: the second before
      {system_clock::time_point{}, "1970/01/01 00:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLocalDateTime(c.when, "/", " "), c.want);
  }
}

// The application log and the access log take the same second with their
// own separators, one after the other on one thread.
TEST(LocalTimeTest, TheSameSecondTakesEachCallersSeparators) {
  setenv("TZ", "UTC", 1);
  tzset();
  const system_clock::time_point when = sys_days{year{2024} / 1 / 2} + 15h + 4min + 5s;
  EXPECT_EQ(formatLocalDateTime(when, "/", " "), "2024/01/02 15:04:05");
  EXPECT_EQ(formatLocalDateTime(when, "/", " - "), "2024/01/02 - 15:04:05");
  EXPECT_EQ(formatLocalDateTime(when, "-", "T"), "2024-01-02T15:04:05");
  EXPECT_EQ(formatLocalDateTime(when, "/", " "), "2024/01/02 15:04:05");
  std::string line = "[x] ";
  appendLocalDateTime(line, when, "/", " - ");
  EXPECT_EQ(line, "[x] 2024/01/02 - 15:04:05");
}

}  // namespace
}  // namespace encore
