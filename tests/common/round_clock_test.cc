#include "common/round_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RoundClockTest, ATimeLaterInTheRoundIsTheWallReadingPlusTheTimeSince) {
  RoundClock clock;
  const steady_clock::time_point woke = steady_clock::time_point{} + 42s;
  const system_clock::time_point wall = sys_days{year{2024} / 1 / 2} + 15h;
  clock.set(woke, wall);
  EXPECT_EQ(clock.monotonic(), woke);
  EXPECT_EQ(clock.wall(), wall);
  EXPECT_EQ(clock.wallAt(woke), wall);
  EXPECT_EQ(clock.wallAt(woke + 1500ms + 3us), wall + 1500ms + 3us);
}

// Each row asks right after the one before it: the text is made again
// exactly when the second differs from the last one made.
TEST(SecondTextTest, MakesItsTextOncePerSecondWhateverCameBefore) {
  const system_clock::time_point at = sys_days{year{2024} / 1 / 2} + 15h + 4min + 5s;
  const struct {
    system_clock::time_point When;
    std::time_t WantSecond;
    bool WantMade;
  } kCases[] = {
      {at, system_clock::to_time_t(at), true},
      {at + 999ms, system_clock::to_time_t(at), false},  // same second, later fraction
      {at + 1s, system_clock::to_time_t(at) + 1, true},  // the next second
      {at + 500ms, system_clock::to_time_t(at), true},   // backwards
      {system_clock::time_point{} - 500ms, -1, true},    // before 1970: the second before
      {system_clock::time_point{} - 1ms, -1, false},
  };
  SecondText text;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.WantSecond);
    bool made = false;
    const std::string& got = text.of(c.When, [&](std::time_t second, std::string& out) {
      made = true;
      out = std::to_string(second);
    });
    EXPECT_EQ(made, c.WantMade);
    EXPECT_EQ(got, std::to_string(c.WantSecond));
  }
}

}  // namespace
}  // namespace encore
