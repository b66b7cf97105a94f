#include "server/runtime/loop_balance.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace encore {

std::optional<LoopLoad> LoadMeter::round(LoopTime woke, LoopTime done) {
  if (!started_) {
    started_ = true;
    windowStart_ = woke;
  }
  busy_ += done - woke;
  ++wakeups_;
  const LoopClock::duration length = done - windowStart_;
  if (length < window_) return std::nullopt;
  const double seconds = std::chrono::duration<double>(length).count();
  LoopLoad load;
  load.Busy = std::clamp(std::chrono::duration<double>(busy_).count() / seconds, 0.0, 1.0);
  load.WakeupsPerSecond = wakeups_ / seconds;
  windowStart_ = done;
  busy_ = {};
  wakeups_ = 0;
  return load;
}

namespace {

// Whether `a` is ahead of `b`: connections only ever move from a loop to
// one ahead of it, so merges cannot go round in circles.
bool ahead(std::span<const LoopView> loops, unsigned a, unsigned b) {
  return loops[a].Busy > loops[b].Busy || (loops[a].Busy == loops[b].Busy && a < b);
}

// How many connections fit into `room` at `each` per connection.
unsigned fitting(double room, double each, unsigned most) {
  if (each <= 0) return most;
  // The margin keeps 0.1 / 0.05 from counting as 1.999...
  return static_cast<unsigned>(std::min<double>(most, std::floor(room / each + 1e-9)));
}

std::optional<LoopMove> merge(unsigned self, std::span<const LoopView> loops, unsigned resting,
                              const LoopBalance& balance) {
  const LoopView& own = loops[self];
  std::optional<unsigned> target;
  for (unsigned i = 0; i < loops.size(); ++i) {
    if (i == self || !loops[i].Running || loops[i].Busy >= balance.BalancedBusy || !ahead(loops, i, self)) continue;
    if (!target || ahead(loops, i, *target)) target = i;
  }
  if (!target) return std::nullopt;
  const double each = own.Busy / own.Connections;
  const unsigned count = fitting(balance.BalancedBusy - loops[*target].Busy, each, resting);
  if (count == 0) return std::nullopt;
  return LoopMove{*target, count, count * each};
}

std::optional<LoopMove> spread(unsigned self, std::span<const LoopView> loops, unsigned resting,
                               const LoopBalance& balance) {
  const LoopView& own = loops[self];
  std::optional<unsigned> target;
  for (unsigned i = 0; i < loops.size(); ++i) {
    if (i == self || !loops[i].Running || loops[i].Busy >= balance.UnderusedBusy) continue;
    if (!target || loops[i].Busy < loops[*target].Busy) target = i;
  }
  if (!target) return std::nullopt;
  const double each = own.Busy / own.Connections;
  const auto excess = static_cast<unsigned>(std::ceil(own.Connections * (own.Busy - balance.BalancedBusy) / own.Busy));
  const unsigned count =
      std::max(1u, fitting(balance.BalancedBusy - loops[*target].Busy, each, std::min(excess, resting)));
  return LoopMove{*target, count, count * each};
}

}  // namespace

std::optional<LoopMove> planLoopMove(unsigned self, std::span<const LoopView> loops, unsigned resting,
                                     const LoopBalance& balance) {
  if (self >= loops.size() || resting == 0 || loops[self].Connections == 0) return std::nullopt;
  const LoopView& own = loops[self];
  if (own.Busy > balance.SaturatedBusy) return spread(self, loops, resting, balance);
  if (own.Busy < balance.UnderusedBusy && own.WakeupsPerSecond >= balance.WakeupsWorthMerging) {
    return merge(self, loops, resting, balance);
  }
  return std::nullopt;
}

}  // namespace encore
