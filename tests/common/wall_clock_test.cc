#include "common/wall_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace encore {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

// The wall clock of these tests stands at 1000 s and is stepped by hand;
// each case feeds monotonic readings and names the wall times it expects.
TEST(WallClockFollowerTest, FollowsTheMonotonicClockAndReadsTheWallClockAgainWhenThePairIsOldOrAhead) {
  Wall wallNow = Wall{} + 1000s;
  int wallReadings = 0;
  WallClockFollower follower([&] { return ++wallReadings, wallNow; }, 1ms);
  struct Step {
    Mono At;
    Wall StepWallTo;  // the wall clock before this reading
    Wall Expected;
    int Readings;  // wall readings so far
  };
  const Mono t0 = Mono{} + 50s;
  const std::vector<Step> steps = {
      {t0, wallNow, Wall{} + 1000s, 1},                                 // the first reading pairs
      {t0 + 400us, Wall{} + 1000s + 400us, Wall{} + 1000s + 400us, 1},  // followed, not read
      // The wall clock is stepped back: a fresh pair shows it only once
      // this one is a millisecond old.
      {t0 + 999us, Wall{} + 900s, Wall{} + 1000s + 999us, 1},
      {t0 + 1ms, Wall{} + 900s, Wall{} + 900s, 2},
      {t0 + 1ms + 250ns, Wall{} + 900s, Wall{} + 900s + 250ns, 2},
      // A reading from before the pair (another caller's older reading)
      // is never placed before it by subtraction: the wall clock is read.
      {t0 + 500us, Wall{} + 901s, Wall{} + 901s, 3},
  };
  for (const Step& step : steps) {
    wallNow = step.StepWallTo;
    EXPECT_EQ(follower.wallAt(step.At), step.Expected) << (step.At - t0).count() << " ns";
    EXPECT_EQ(wallReadings, step.Readings) << (step.At - t0).count() << " ns";
  }
}

TEST(WallClockFollowerTest, TheSystemFollowerStaysWithinAMillisecondOfTheWallClock) {
  const Wall before = std::chrono::system_clock::now();
  const Wall derived = systemWallClockAt(std::chrono::steady_clock::now());
  const Wall after = std::chrono::system_clock::now();
  EXPECT_GE(derived, before - 1ms);
  EXPECT_LE(derived, after + 1ms);
}

}  // namespace
}  // namespace encore
