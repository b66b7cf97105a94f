/*
 * Checks that a log line is the date, the time, the message and exactly one line feed, whether or
 * not the message already ends in one.
 */
#include "common/app_log.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

namespace encore {
namespace {

class AppLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are in UTC; tzset makes the C library take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(AppLogTest, LineHasDateTimeMessageAndOneLineFeed) {
  // 2024-01-02 15:04:05.75 UTC: the fraction never shows.
  auto when = std::chrono::system_clock::from_time_t(1704207845) + std::chrono::milliseconds(750);
  EXPECT_EQ(formatAppLogLine(when, "Failed to start server:boom"), "2024/01/02 15:04:05 Failed to start server:boom\n");
  EXPECT_EQ(formatAppLogLine(when, "ends in a line feed\n"), "2024/01/02 15:04:05 ends in a line feed\n");
}

}  // namespace
}  // namespace encore
