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

// Each row is one message at a time (in ms from the start) and what the log
// writes for it, in order.
TEST(RepeatedMessagesTest, ARepeatIsCountedOnceASecondAndTheCountGoesOutBeforeTheNextOtherMessage) {
  const struct {
    int AtMs;
    const char* Message;
    std::vector<std::string> Written;
  } kRows[] = {
      {0, "a", {"a"}},        {100, "a", {}},
      {900, "a", {}},         {1000, "a", {"a (3 more in the last second)"}},  // itself and the two held
      {1500, "a", {}},        {1600, "b\n", {"a (1 more in the last second)", "b\n"}},
      {1700, "b\n", {}},      {3000, "b\n", {"b (2 more in the last second)"}},
      {5000, "b\n", {"b\n"}},  // nothing held: written as it is
      {5100, "c", {"c"}},     {5200, "a", {"a"}},
  };
  RepeatedMessages repeats;
  const auto start = RepeatedMessages::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.AtMs);
    EXPECT_EQ(repeats.admit(row.Message, start + std::chrono::milliseconds(row.AtMs)), row.Written);
  }
}

}  // namespace
}  // namespace encore
