// The load each loop measures, and which connections move between loops
// because of it.
#include "server/runtime/loop_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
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

LoopView loop(double busy, double wakeups = 5000, unsigned connections = 4, bool running = true) {
  return LoopView{running, busy, wakeups, connections};
}

// The cases are written for these thresholds, whatever the defaults.
constexpr LoopBalance kBalance{.BalancedBusy = 0.8,
                               .SaturatedBusy = 0.9,
                               .SaturatedDecisions = 1,
                               .UnderusedBusy = 0.4,
                               .EagerWakeupsPerConnection = 2000,
                               .EagerUnderusedBusy = 0.6,
                               .WakeupsWorthMerging = 1000};

std::string describe(const std::vector<LoopMove>& moves) {
  std::string text;
  for (const LoopMove& move : moves) {
    text +=
        std::to_string(move.Giver) + "->" + std::to_string(move.Target) + " x" + std::to_string(move.Connections) + " ";
  }
  return text;
}

struct PlanCase {
  const char* What;
  std::vector<LoopView> Loops;
  std::vector<LoopMove> Expected;
};

TEST(LoopBalancerTest, UnderusedLoopsMergeAndSaturatedOnesSpread) {
  const PlanCase cases[] = {
      {"an underused loop that wakes often merges into the busiest loop with room, as much as fits",
       {loop(0.2), loop(0.5), loop(0.7, 10000, 40), loop(0.85)},
       {{0, 2, 2}}},
      {"all of it when it fits", {loop(0.2), loop(0.4)}, {{0, 1, 4}}},
      {"the idlest merge first, into the busiest, which gives none",
       {loop(0.3, 10000, 40), loop(0.2), loop(0.1)},
       {{2, 0, 4}, {1, 0, 4}}},
      {"a loop fills by at most half its time in one decision",
       {loop(0.2, 10000, 100), loop(0.15, 10000, 30), loop(0.15, 10000, 30), loop(0.15, 10000, 30),
        loop(0.15, 10000, 30)},
       {{4, 0, 30}, {3, 0, 30}, {2, 0, 30}, {1, 0, 10}}},
      {"as busy: the lower index is ahead", {loop(0.2), loop(0.2)}, {{1, 0, 4}}},
      {"a connection counts at least what one of the target's own costs it",
       {loop(0.05, 10000, 20), loop(0.4, 10000, 4)},
       {{0, 1, 4}}},
      {"and at the giver's share when that is more", {loop(0.3, 10000, 10), loop(0.7, 10000, 70)}, {{0, 1, 3}}},
      {"a loop whose clients ask as soon as they are answered merges while busier than underused",
       {loop(0.45, 7500, 3), loop(0.5, 10000, 50)},
       {{0, 1, 2}}},
      {"not one whose clients pause between requests", {loop(0.45, 3000, 3), loop(0.5, 10000, 50)}, {}},
      {"nor one of eager clients that is busier still", {loop(0.65, 7500, 3), loop(0.7, 10000, 70)}, {}},
      {"a loop that rarely wakes keeps its connections", {loop(0.1, 500), loop(0.5)}, {}},
      {"loops neither underused nor saturated keep theirs", {loop(0.5), loop(0.6)}, {}},
      {"a loop that does not run is no target", {loop(0.2), loop(0.5, 10000, 4, false)}, {}},
      {"a saturated loop gives what is above the balance to the idlest underused loop",
       {loop(0.95, 10000, 20), loop(0.5), loop(0.1), loop(0.0, 0, 0, false)},
       {{0, 2, 4}}},
      {"with no underused loop, a saturated one keeps its connections",
       {loop(0.95, 10000, 20), loop(0.5), loop(0.45)},
       {}},
      {"a saturated loop gives even to a loop with no connection",
       {loop(0.0, 0, 0), loop(1.0, 10000, 10)},
       {{1, 0, 2}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.What);
    LoopBalancer balancer(kBalance, static_cast<unsigned>(c.Loops.size()));
    const std::vector<LoopMove> moves = balancer.plan(LoopTime{}, c.Loops);
    EXPECT_EQ(moves, c.Expected) << describe(moves);
  }
  LoopBalance off = kBalance;
  off.Enabled = false;
  LoopBalancer disabled(off, 2);
  EXPECT_TRUE(disabled.plan(LoopTime{}, std::vector{loop(0.2), loop(0.4)}).empty());
}

TEST(LoopBalancerTest, AGiverTakesNothingAndATakerGivesNothingUntilTheCoolDownHasPassed) {
  using std::chrono::seconds;
  LoopBalance balance = kBalance;
  balance.CoolDown = seconds(5);
  LoopBalancer balancer(balance, 3);
  const LoopTime start{};
  EXPECT_EQ(balancer.plan(start, std::vector{loop(1.0, 10000, 10), loop(0.1), loop(0.5)}),
            (std::vector<LoopMove>{{0, 1, 2}}));
  // Decisions wait for both sides to measure afresh after a move.
  EXPECT_TRUE(balancer.plan(start + milliseconds(20), std::vector{loop(0.2), loop(0.1), loop(0.5)}).empty());

  // The loads turn: the taker is now underused and the giver has room, yet
  // nothing goes back, nor does the taker give to the third loop.
  const std::vector turned{loop(0.6, 10000, 40), loop(0.2), loop(0.5)};
  for (LoopTime now = start + seconds(1); now < start + seconds(5); now += seconds(1)) {
    SCOPED_TRACE(now.time_since_epoch().count());
    const std::vector<LoopMove> moves = balancer.plan(now, turned);
    EXPECT_TRUE(moves.empty()) << describe(moves);
  }
  // Once it has passed, it merges where the loads say.
  EXPECT_EQ(balancer.plan(start + seconds(5), turned), (std::vector<LoopMove>{{1, 0, 4}}));
}

TEST(LoopBalancerTest, ALoopLeftWithNoConnectionEndsItsEpisodeAtOnce) {
  using std::chrono::seconds;
  LoopBalancer balancer(kBalance, 3);
  const LoopTime start{};
  EXPECT_EQ(balancer.plan(start, std::vector{loop(1.0, 10000, 10), loop(0.1), loop(0.5)}),
            (std::vector<LoopMove>{{0, 1, 2}}));
  // The third loop saturates while the giver still has connections: the
  // giver takes none, and the taker is not underused.
  const LoopTime later = start + seconds(1);
  EXPECT_TRUE(balancer.plan(later, std::vector{loop(0.3, 500), loop(0.5), loop(1.0, 10000, 10)}).empty());
  // Once the giver's clients have all gone, it takes as any idle loop does;
  // so does a taker whose clients have gone, and it merges a new set.
  EXPECT_EQ(balancer.plan(later + milliseconds(20), std::vector{loop(0.0, 0, 0), loop(0.5), loop(1.0, 10000, 10)}),
            (std::vector<LoopMove>{{2, 0, 2}}));
  LoopBalancer merging(kBalance, 2);
  EXPECT_EQ(merging.plan(start, std::vector{loop(0.5, 10000, 20), loop(0.1)}), (std::vector<LoopMove>{{1, 0, 4}}));
  EXPECT_TRUE(merging.plan(later, std::vector{loop(0.0, 0, 0), loop(0.0, 0, 0)}).empty());  // the old set leaves
  EXPECT_EQ(merging.plan(later + milliseconds(20), std::vector{loop(0.1), loop(0.2)}),
            (std::vector<LoopMove>{{0, 1, 4}}));
}

// Paced clients on loops, modelled well enough to drive the decider over
// time with an injected clock: each connection asks `rate` times a second; a
// request costs kWork of its loop's time and a wake-up kWakeup, and a loop
// that works more finds more requests waiting each time it wakes. Every
// window's loads carry a little noise, as measured ones do (a fixed seed).
class PacedLoops {
 public:
  static constexpr double kWork = 1.5e-6;
  static constexpr double kWakeup = 5e-6;
  static constexpr auto kWindow = milliseconds(20);

  PacedLoops(unsigned loops, unsigned connections, double rate)
      : balancer_(LoopBalance{}, loops), loops_(loops), moves_(connections), rate_(rate) {
    // As accepted: each to the loop with the fewest.
    for (unsigned c = 0; c < connections; ++c) loops_[c % loops].push_back(c);
  }

  void setRate(double rate) { rate_ = rate; }

  // Runs windows until `until`: each loop measures its window, the decider
  // plans, and the givers hand over their most recent connections, as the
  // loops' lists do.
  void runUntil(LoopTime until) {
    for (; now_ < until; now_ += kWindow) {
      std::vector<LoopView> views;
      for (const std::vector<unsigned>& held : loops_) views.push_back(measure(held.size()));
      for (const LoopMove& move : balancer_.plan(now_, views)) {
        std::vector<unsigned>& from = loops_[move.Giver];
        for (unsigned n = 0; n < move.Connections && !from.empty(); ++n) {
          moves_[from.back()].push_back(now_);
          loops_[move.Target].push_back(from.back());
          from.pop_back();
        }
      }
    }
  }

  LoopTime now() const { return now_; }
  unsigned loopsInUse() const {
    return static_cast<unsigned>(
        std::count_if(loops_.begin(), loops_.end(), [](const auto& held) { return !held.empty(); }));
  }
  // Moves made from `since` on.
  size_t movesSince(LoopTime since) const {
    size_t count = 0;
    for (const auto& times : moves_)
      count += std::count_if(times.begin(), times.end(), [&](LoopTime t) { return t >= since; });
    return count;
  }
  // The most moves any connection made within `span`, from `since` on.
  size_t mostMovesWithin(LoopClock::duration span, LoopTime since) const {
    size_t most = 0;
    for (const auto& times : moves_) {
      for (size_t first = 0; first < times.size(); ++first) {
        if (times[first] < since) continue;
        size_t last = first;
        while (last + 1 < times.size() && times[last + 1] < times[first] + span) ++last;
        most = std::max(most, last - first + 1);
      }
    }
    return most;
  }

 private:
  LoopView measure(size_t connections) {
    const double requests = static_cast<double>(connections) * rate_;
    const double work = requests * kWork;
    const double wakeups = requests * std::max(0.05, 1 - work);
    const double busy = std::clamp((work + wakeups * kWakeup) * noise_(random_), 0.0, 1.0);
    return LoopView{true, busy, wakeups, static_cast<unsigned>(connections)};
  }

  LoopBalancer balancer_;
  std::vector<std::vector<unsigned>> loops_;  // each loop's connections, the newest last
  std::vector<std::vector<LoopTime>> moves_;  // each connection's moves
  double rate_;
  LoopTime now_{};
  std::mt19937 random_{42};
  std::uniform_real_distribution<double> noise_{0.97, 1.03};
};

TEST(LoopBalancerTest, PacedLoadsSettleAndABurstThatEndsGivesItsLoopsBack) {
  using std::chrono::seconds;
  // 256 clients asking 400 times a second, spread over 8 loops as
  // accepted: each loop wakes for almost every request, works a tenth of
  // the time, and they merge.
  PacedLoops loops(8, 256, 400);
  const LoopTime start = loops.now();
  loops.runUntil(start + seconds(2));
  const unsigned settled = loops.loopsInUse();
  EXPECT_LT(settled, 4u);
  loops.runUntil(start + seconds(20));
  EXPECT_LE(loops.mostMovesWithin(seconds(10), start + seconds(2)), 2u);
  EXPECT_EQ(loops.movesSince(start + seconds(2)), 0u) << "the steady load keeps moving";

  // A burst: three times the rate for three seconds saturates the loop in
  // use, and it gives to idle ones. Once the burst ends and the cool-down
  // has passed, those are given back but one: two loops working a third of
  // the time each are not underused, and stay as they are.
  loops.setRate(1200);
  loops.runUntil(start + seconds(23));
  EXPECT_EQ(loops.loopsInUse(), 8u);
  loops.setRate(400);
  loops.runUntil(start + seconds(30));
  EXPECT_LE(loops.loopsInUse(), settled + 1);
  loops.runUntil(start + seconds(40));
  EXPECT_EQ(loops.movesSince(start + seconds(30)), 0u);
  EXPECT_LE(loops.mostMovesWithin(seconds(10), start + seconds(2)), 2u);
}
}  // namespace
}  // namespace encore
