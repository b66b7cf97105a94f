// The load each loop measures, and which connections move between loops
// because of it.
#include "server/runtime/loop_balance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace encore {
namespace {

using std::chrono::milliseconds;

TEST(LoadMeterTest, AWindowIsTheShareOfTimeWorkedAndTheWakeUpsPerSecond) {
  LoadMeter meter(milliseconds(20));
  const LoopTime start{};
  EXPECT_FALSE(meter.round(start, start + milliseconds(2)));
  EXPECT_FALSE(meter.round(start + milliseconds(10), start + milliseconds(12)));
  const auto load = meter.round(start + milliseconds(18), start + milliseconds(20));
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->Busy, 0.3);
  EXPECT_DOUBLE_EQ(load->WakeupsPerSecond, 150);

  // The next window starts where that one ended; a long sleep in it counts
  // as time not worked.
  const auto after = meter.round(start + milliseconds(1019), start + milliseconds(1020));
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->Busy, 0.001, 1e-12);
  EXPECT_NEAR(after->WakeupsPerSecond, 1, 1e-12);
}

LoopView loop(double busy, double wakeups = 10000, unsigned connections = 4, bool running = true) {
  return LoopView{running, busy, wakeups, connections};
}

// The cases are written for these thresholds, whatever the defaults.
constexpr LoopBalance kBalance{
    .BalancedBusy = 0.8, .SaturatedBusy = 0.9, .UnderusedBusy = 0.4, .WakeupsWorthMerging = 1000};

struct MoveCase {
  const char* What;
  unsigned Self;
  std::vector<LoopView> Loops;
  unsigned Resting;
  std::optional<LoopMove> Expected;
};

TEST(PlanLoopMoveTest, UnderusedLoopsMergeAndSaturatedOnesSpread) {
  const MoveCase cases[] = {
      {"an underused loop that wakes often merges into the busiest loop with room, as much as fits",
       0,
       {loop(0.2), loop(0.5), loop(0.7), loop(0.85)},
       4,
       LoopMove{2, 2, 0.1}},
      {"all of it when it fits", 0, {loop(0.2), loop(0.4)}, 4, LoopMove{1, 4, 0.2}},
      {"never into a loop less busy than itself", 0, {loop(0.3), loop(0.2), loop(0.1)}, 4, std::nullopt},
      {"as busy: the lower index is ahead", 1, {loop(0.2), loop(0.2)}, 4, LoopMove{0, 4, 0.2}},
      {"as busy: nor into one behind", 0, {loop(0.2), loop(0.2)}, 4, std::nullopt},
      {"a loop that rarely wakes keeps its connections", 0, {loop(0.1, 500), loop(0.5)}, 4, std::nullopt},
      {"a loop that is neither underused nor saturated keeps them",
       0,
       {loop(0.5), loop(0.6), loop(0.1)},
       4,
       std::nullopt},
      {"a loop that does not run is no target", 0, {loop(0.2), loop(0.5, 10000, 4, false)}, 4, std::nullopt},
      {"only resting connections move", 0, {loop(0.2), loop(0.4)}, 1, LoopMove{1, 1, 0.05}},
      {"nothing rests: nothing moves", 0, {loop(0.2), loop(0.4)}, 0, std::nullopt},
      {"a saturated loop gives what is above the balance to the idlest underused loop",
       0,
       {loop(0.95, 10000, 20), loop(0.5), loop(0.1), loop(0.0, 0, 0, false)},
       20,
       LoopMove{2, 4, 4 * 0.0475}},
      {"with no underused loop, a saturated one keeps its connections",
       0,
       {loop(0.95, 10000, 20), loop(0.5), loop(0.45)},
       20,
       std::nullopt},
      {"a saturated loop with one connection resting gives that one",
       1,
       {loop(0.0, 0, 0), loop(1.0, 10000, 10)},
       1,
       LoopMove{0, 1, 0.1}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.What);
    const auto move = planLoopMove(c.Self, c.Loops, c.Resting, kBalance);
    ASSERT_EQ(move.has_value(), c.Expected.has_value());
    if (!move) continue;
    EXPECT_EQ(move->Target, c.Expected->Target);
    EXPECT_EQ(move->Connections, c.Expected->Connections);
    EXPECT_NEAR(move->AddedBusy, c.Expected->AddedBusy, 1e-9);
  }
}

}  // namespace
}  // namespace encore
