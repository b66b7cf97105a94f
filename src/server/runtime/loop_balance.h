// Which loop serves which connections, as the load moves. Each loop
// measures how busy it is (the share of its time spent working rather than
// waiting for events) and how often it wakes, over short windows. A loop
// that wakes often for little work costs more than its work: every wake-up
// is a thread switch for it and, for the client whose bytes woke it, a
// cross-CPU wake-up inside its send. Its connections serve better on a loop
// that is awake anyway, and it may sleep. A loop that is saturated, in
// turn, makes its connections wait while other loops idle: some of them go
// to an idle one. Only connections at rest between requests move (see
// LoopConnection::leaveIfMovable), so a move never cuts into a request.
//
// One decider plans for all loops at once, from every loop's last window
// read at the same moment, so that no two loops act on different pictures
// of each other. Moves settle rather than swing: a loop that gives
// connections takes none, and a loop that takes some gives none, until a
// cool-down has passed since its last move. Within that time every move
// goes the same way, so no connection comes back before it is over.
//
// This file holds the measurement and the decision, both pure; the serving
// loops carry the moves out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "server/runtime/event_loop.h"

namespace encore {

// One window of a loop's life.
struct LoopLoad {
  double Busy = 0;              // share of the window spent working, 0 to 1
  double WakeupsPerSecond = 0;  // returns from the wait for events
};

// Sums a loop's rounds into windows of `window`.
class LoadMeter {
 public:
  explicit LoadMeter(LoopClock::duration window) : window_(window) {}

  // A round: the wait for events returned at `woke`, the work it brought was
  // done at `done`. Returns the window's load when this round closes one.
  std::optional<LoopLoad> round(LoopTime woke, LoopTime done);

 private:
  const LoopClock::duration window_;
  bool started_ = false;
  LoopTime windowStart_{};
  LoopClock::duration busy_{};
  unsigned wakeups_ = 0;
};

// A loop as the decider sees it.
struct LoopView {
  bool Running = false;
  double Busy = 0;  // its last window
  double WakeupsPerSecond = 0;
  unsigned Connections = 0;
};

// The policy's settings, with UnderusedBusy < BalancedBusy < SaturatedBusy
// and UnderusedBusy <= EagerUnderusedBusy < BalancedBusy.
// Tests that must see connections move whatever the speed of the build (a
// sanitizer's loops are busy with two clients) set their own thresholds.
//
// Loops are filled nearly to the top. A loop that is not working is not
// free: it polls for its next events before it sleeps, and once asleep
// every client whose bytes wake it pays for the wake-up. Two loops that
// work 95 % of the time serve many clients' small requests in larger
// rounds, rarely poll and rarely sleep; three loops that work 85 % of the
// time each spend the rest of it polling. With 64 clients of /health, the
// fuller loops cost a fifth less CPU per request at the same rate.
struct LoopBalance {
  // Off: a connection stays on the loop it was given when accepted.
  bool Enabled = true;
  // How busy a loop may become from the connections others move to it.
  double BalancedBusy = 0.95;
  // Above this a loop is saturated: its connections wait for each other.
  double SaturatedBusy = 0.98;
  // Decisions in a row that must find a loop saturated before it gives:
  // one window's load may be a passing peak, and what a loop filled nearly
  // to the top shows from time to time.
  unsigned SaturatedDecisions = 3;
  // Below this a loop spends most of its time asleep, and with frequent
  // wake-ups its connections go to a busier loop. Low enough that loops
  // whose clients come in bursts keep them: four loops serving 256 clients
  // that each ask every millisecond work about a quarter of the time, and
  // merging them would queue each burst on fewer loops (p99 from 0.4 to
  // 1 ms and more); fifteen loops serving 64 clients of /health work a
  // tenth of the time, and merging them takes 60 % less CPU per request.
  double UnderusedBusy = 0.2;
  // A loop whose clients each wake it this often ask as soon as they are
  // answered (a client that pauses a millisecond between requests wakes it
  // at most a thousand times a second). Such clients do not come in bursts
  // that a merge would queue, and a few of them keep a loop 20-40 % busy
  // for little work: below EagerUnderusedBusy their loop counts as
  // underused. Ten loops serving 64 clients of /health otherwise kept two
  // or three such loops beside the full one, for a tenth more CPU per request.
  double EagerWakeupsPerConnection = 2000;
  double EagerUnderusedBusy = 0.8;
  // Fewer wake-ups than this cost too little to be worth a move.
  double WakeupsWorthMerging = 1000;
  // The most one decision adds to a loop's load by merges, each connection
  // counted at the larger of its giver's and its target's share per
  // connection. Even so a connection can cost more than estimated, so a
  // loop fills in steps, each measured before the next, rather than at
  // once; with the target's share in the estimate the steps can be large
  // enough that closed-loop clients (which are served slowly while spread)
  // are merged within two or three decisions.
  double MostMergedPerDecision = 0.5;
  // How long after its last move a loop that gave connections takes none,
  // and one that took some gives none. Long enough that a steady load, once
  // placed, stays put; short enough that the loops a burst took are given
  // back soon after it ends.
  LoopClock::duration CoolDown = std::chrono::seconds(5);
  // Between two decisions; after one that moved connections, both sides
  // measure afresh first.
  LoopClock::duration DecisionInterval = std::chrono::milliseconds(20);
  LoopClock::duration SettleAfterMove = std::chrono::milliseconds(60);
};

// ENCORE_LOOP_BALANCE from `lookup`: "on" (also when unset or empty) or "off".
Result<bool> readLoopBalanceEnabled(const std::function<const char*(const char*)>& lookup);

struct LoopMove {
  unsigned Giver = 0;
  unsigned Target = 0;
  unsigned Connections = 0;  // at most this many of the giver's resting ones
  bool operator==(const LoopMove&) const = default;
};

// The decider: remembers which loops are giving and which are taking, and
// until when. Not thread-safe: the serving loops take turns under a lock.
class LoopBalancer {
 public:
  LoopBalancer(LoopBalance balance, unsigned loops);

  const LoopBalance& balance() const { return balance_; }
  // Whether a decision is due at `now`.
  bool due(LoopTime now) const { return now >= nextDecision_; }
  // What moves at `now`, given every loop's view: a saturated loop gives
  // the share above the balance to the idlest underused loop; an underused
  // loop that wakes often gives what fits to the busiest loop that still
  // has room and is ahead of it (busier, or as busy with a lower index).
  // No loop is a giver and a target at once, nor within a cool-down of
  // having been the other, unless it has no connection left.
  std::vector<LoopMove> plan(LoopTime now, std::span<const LoopView> loops);

 private:
  enum class Role { Free, Giving, Taking };
  struct Episode {
    Role Part = Role::Free;
    LoopTime Until{};
  };

  bool mayGive(unsigned loop) const { return episodes_[loop].Part != Role::Taking; }
  bool mayTake(unsigned loop) const { return episodes_[loop].Part != Role::Giving; }
  void record(LoopTime now, unsigned giver, unsigned target);

  const LoopBalance balance_;
  std::vector<Episode> episodes_;
  std::vector<unsigned> saturatedRuns_;  // decisions in a row that found each loop saturated
  LoopTime nextDecision_{};
};

}  // namespace encore
