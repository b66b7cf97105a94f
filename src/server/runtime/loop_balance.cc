#include "server/runtime/loop_balance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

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

Result<bool> readLoopBalanceEnabled(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_LOOP_BALANCE");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "on") return true;
  if (std::string_view(value) == "off") return false;
  return fail(std::string("invalid ENCORE_LOOP_BALANCE \"") + value + "\": want on or off");
}

namespace {

// How many connections fit into `room` at `each` per connection; none when
// there is no room.
unsigned fitting(double room, double each, unsigned most) {
  if (room <= 0) return 0;
  if (each <= 0) return most;
  // The margin keeps 0.1 / 0.05 from counting as 1.999...
  return static_cast<unsigned>(std::min<double>(most, std::floor(room / each + 1e-9)));
}

}  // namespace

LoopBalancer::LoopBalancer(LoopBalance balance, unsigned loops)
    : balance_(balance), episodes_(loops), saturatedRuns_(loops, 0) {}

void LoopBalancer::record(LoopTime now, unsigned giver, unsigned target) {
  episodes_[giver] = {Role::Giving, now + balance_.CoolDown};
  episodes_[target] = {Role::Taking, now + balance_.CoolDown};
}

std::vector<LoopMove> LoopBalancer::plan(LoopTime now, std::span<const LoopView> loops) {
  std::vector<LoopMove> moves;
  if (!balance_.Enabled || !due(now) || loops.size() != episodes_.size()) return moves;
  nextDecision_ = now + balance_.DecisionInterval;
  // A loop left with no connection ends its episode early: nothing on it
  // can go back, and it has nothing to give. Without this, the loops of
  // clients that have all left keep their parts for a new set of clients,
  // and a loop that took the old set cannot merge the new one.
  for (size_t i = 0; i < episodes_.size(); ++i) {
    if (episodes_[i].Until <= now || loops[i].Connections == 0) episodes_[i] = {};
  }
  // The loads as this plan leaves them: a loop that takes connections in
  // one move has less room for the next.
  std::vector<double> busy(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    busy[i] = loops[i].Busy;
    saturatedRuns_[i] = busy[i] > balance_.SaturatedBusy ? saturatedRuns_[i] + 1 : 0;
  }
  std::vector<bool> moved(loops.size(), false);
  const auto gives = [&](unsigned giver) {
    const LoopView& own = loops[giver];
    return own.Running && own.Connections > 0 && !moved[giver] && mayGive(giver);
  };
  const auto takes = [&](unsigned target, unsigned giver) {
    return target != giver && loops[target].Running && mayTake(target);
  };
  const auto add = [&](unsigned giver, unsigned target, unsigned count, double each) {
    moves.push_back(LoopMove{giver, target, count});
    busy[giver] -= count * each;
    busy[target] += count * each;
    moved[giver] = true;
    saturatedRuns_[giver] = 0;  // what it measured was before the move
    record(now, giver, target);
  };

  // Saturated loops first: their connections wait now.
  for (unsigned giver = 0; giver < loops.size(); ++giver) {
    if (!gives(giver) || saturatedRuns_[giver] < balance_.SaturatedDecisions) continue;
    std::optional<unsigned> target;
    for (unsigned i = 0; i < loops.size(); ++i) {
      if (!takes(i, giver) || busy[i] >= balance_.UnderusedBusy) continue;
      if (!target || busy[i] < busy[*target]) target = i;
    }
    if (!target) continue;
    const LoopView& own = loops[giver];
    const double each = own.Busy / own.Connections;
    const auto excess =
        static_cast<unsigned>(std::ceil(own.Connections * (own.Busy - balance_.BalancedBusy) / own.Busy));
    const unsigned count = std::max(1u, fitting(balance_.BalancedBusy - busy[*target], each, excess));
    add(giver, *target, count, each);
  }

  // Then the underused loops that wake often, the idlest first: a loop is
  // ahead of another when busier, or as busy with a lower index, and
  // connections only go to a loop ahead, so merges never go round in
  // circles.
  const auto ahead = [&](unsigned a, unsigned b) { return busy[a] > busy[b] || (busy[a] == busy[b] && a < b); };
  std::vector<unsigned> order;
  for (unsigned i = 0; i < loops.size(); ++i) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return ahead(b, a); });
  for (unsigned giver : order) {
    const LoopView& own = loops[giver];
    const bool eager =
        own.Connections > 0 && own.WakeupsPerSecond >= balance_.EagerWakeupsPerConnection * own.Connections;
    const double underused = eager ? balance_.EagerUnderusedBusy : balance_.UnderusedBusy;
    if (!gives(giver) || busy[giver] >= underused || own.WakeupsPerSecond < balance_.WakeupsWorthMerging) {
      continue;
    }
    std::optional<unsigned> target;
    for (unsigned i = 0; i < loops.size(); ++i) {
      if (!takes(i, giver) || busy[i] >= balance_.BalancedBusy || !ahead(i, giver)) continue;
      if (!target || ahead(i, *target)) target = i;
    }
    if (!target) continue;
    // A connection costs the target at least what one of its own costs it:
    // a client that asks as soon as it is answered asks faster there, and
    // clients that have just connected look cheaper in their first window
    // than they are. Counted at the giver's share alone, a new set of such
    // clients went several times too many in one step, onto a loop that
    // then limited them all and, taking, could give none.
    const LoopView& into = loops[*target];
    const double each = std::max(own.Busy / own.Connections, into.Connections > 0 ? into.Busy / into.Connections : 0);
    const double merged = busy[*target] - loops[*target].Busy;
    const double room = std::min(balance_.BalancedBusy - busy[*target], balance_.MostMergedPerDecision - merged);
    const unsigned count = fitting(room, each, own.Connections);
    if (count == 0) continue;
    add(giver, *target, count, each);
  }
  if (!moves.empty()) nextDecision_ = now + balance_.SettleAfterMove;
  return moves;
}

}  // namespace encore
