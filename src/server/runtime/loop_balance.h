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
// This file holds the measurement and the decision, both pure; the serving
// loops carry the moves out.
#pragma once

#include <optional>
#include <span>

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

// A loop as the others see it.
struct LoopView {
  bool Running = false;
  double Busy = 0;  // its last window, plus what others have moved to it since
  double WakeupsPerSecond = 0;
  unsigned Connections = 0;
};

// The policy's thresholds, with UnderusedBusy < BalancedBusy < SaturatedBusy.
// Tests that must see connections move whatever the speed of the build (a
// sanitizer's loops are busy with two clients) set their own.
//
// Loops are filled nearly to the top. A loop that is not working is not
// free: it polls for its next events before it sleeps, and once asleep
// every client whose bytes wake it pays for the wake-up. Two loops that
// work 95 % of the time serve many clients' small requests in larger
// rounds, rarely poll and rarely sleep; three loops that work 85 % of the
// time each spend the rest of it polling. With 64 clients of /health, the
// fuller loops cost a fifth less CPU per request at the same rate.
struct LoopBalance {
  // How busy a loop may become from the connections others move to it.
  double BalancedBusy = 0.95;
  // Above this a loop is saturated: its connections wait for each other.
  double SaturatedBusy = 0.98;
  // Below this a loop has room; with frequent wake-ups, its connections go
  // to a busier loop.
  double UnderusedBusy = 0.8;
  // Fewer wake-ups than this cost too little to be worth a move.
  double WakeupsWorthMerging = 1000;
};

struct LoopMove {
  unsigned Target = 0;
  unsigned Connections = 0;  // at most this many of the resting ones
  double AddedBusy = 0;      // what they are expected to add to the target
};

// What loop `self` should hand over, given every loop's view (its own
// included) and how many of its connections rest now; nothing when it
// should keep them. An underused loop that wakes often merges into the
// busiest loop that still has room and is ahead of it (busier, or as busy
// with a lower index), so that two loops never swap connections; a
// saturated loop gives the share above the balance to the idlest loop
// that is underused.
std::optional<LoopMove> planLoopMove(unsigned self, std::span<const LoopView> loops, unsigned resting,
                                     const LoopBalance& balance = {});

}  // namespace encore
