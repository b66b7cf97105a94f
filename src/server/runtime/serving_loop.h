// What the event loops of one listening socket share, and the life of each
// loop: accepting connections, serving them, and, when asked to stop with a
// drain, closing the waiting connections at once while the requests in
// flight finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/runtime/connection_lifetime.h"
#include "server/runtime/head_budget.h"
#include "server/runtime/loop_balance.h"
#include "server/runtime/protocol_session.h"

namespace encore {

struct LoopState;
class TlsContext;

class ServingShared {
 public:
  // `fd` is the listening socket; `loops` the number of loops that will run
  // runServingLoop with indexes 0 to loops - 1.
  // `balance` says when connections move between them.
  static Result<ServingShared*> create(int fd, std::string acceptPrefix, std::shared_ptr<ProtocolFactory> protocol,
                                       ConnectionLimits limits, unsigned loops, const LoopBalance& balance = {});
  // Closes what create() opened; the listening socket stays the caller's.
  ~ServingShared();
  ServingShared(const ServingShared&) = delete;
  ServingShared& operator=(const ServingShared&) = delete;

  int ListenFd;
  std::string AcceptPrefix;                   // "accept tcp [::]:8080: "
  std::shared_ptr<ProtocolFactory> Protocol;  // opens the session of each connection
  ConnectionLimits Limits;
  unsigned MaxConnections = 0;  // 0: no limit (see ListenerSettings)
  HeadBudget Heads;             // the unfinished heads of every loop's connections
  bool Counted = true;          // connections and accept errors go to the service counters
  bool UseIoRing = true;
  LoopClock::duration PollBeforeSleep = LoopClock::duration::zero();  // see EventLoop::Options
  TlsContext* Tls = nullptr;  // every connection is TLS with it (see ListenerSettings)
  std::atomic<bool> Stopping{false};

  bool balancing() const { return balancer_.balance().Enabled; }
  // Called by each loop when it has published a window of its load: if a
  // decision is due and no other loop is making it, decides for all loops
  // from what they published, and leaves each giver its order.
  void balanceLoops(LoopTime now);

  // A loop's end of serving: a permanent failure ends it for all.
  void reportFailure(Error error);
  // A draining loop has no request left in flight.
  void reportDrained();
  // Loops that could not be started count as drained from the start.
  void giveUpLoops(unsigned count);
  // What each loop shares with the others: the wake-up descriptor written
  // to ask it to drain, the pipe through which other loops hand it accepted
  // connections, how many connections it has open, whether it runs (a
  // loop whose thread could not start is never handed a connection), and
  // how busy it is.
  struct LoopSlot {
    int Waker = -1;
    int HandoffRead = -1;
    int HandoffWrite = -1;
    std::atomic<unsigned> OpenConnections{0};
    std::atomic<bool> Running{false};
    // The loop's last window of load (see loop_balance.h), in thousandths.
    std::atomic<unsigned> BusyPermille{0};
    std::atomic<unsigned> WakeupsPerSecond{0};
    // The decider's order to this loop, carried out at the end of its next
    // round: the loop to hand resting connections to, and how many at
    // most (LoopOrder); 0 for none.
    std::atomic<uint64_t> Order{0};
    // Not a statistic: released before a connection that moves is written
    // to the hand-off pipe and acquired after the pipe is read, so that
    // what the giving loop did to the connection is visible to the taking
    // one in the language's terms too, not only through the system calls.
    std::atomic<uint64_t> HandoffSync{0};
    LoopState* State = nullptr;  // the loop's own, for as long as it runs
  };
  LoopSlot& slot(unsigned index) { return slots_[index]; }
  unsigned loops() const { return loops_; }
  // The connections open on all loops, as each loop last counted them.
  unsigned openConnections() const;

  // Waits until a loop fails (returned) or `stopFd` turns readable (when
  // given). Then returns at once without `drain`; with it, calls
  // `takeStop` (which consumes the stop request, so that a second one turns
  // `stopFd` readable again), asks every loop to drain and returns when all
  // have, when a second stop request comes, or when `drain` has passed; in
  // the last case the requests still in flight are cut off first, and get
  // up to a second to finish.
  Result<void> serveUntilEnd(int stopFd, std::chrono::seconds drain, const std::function<void()>& takeStop);

 private:
  ServingShared(int fd, std::string acceptPrefix, std::shared_ptr<ProtocolFactory> protocol, ConnectionLimits limits,
                unsigned loops, const LoopBalance& balance);

  std::mutex balancerMutex_;
  LoopBalancer balancer_;        // under balancerMutex_
  std::vector<LoopView> views_;  // the decider's reading of the slots, kept for its capacity

  std::mutex mutex_;
  std::optional<Error> failure_;
  int failureEvent_ = -1;  // eventfd: a failure was recorded
  int drainedEvent_ = -1;  // eventfd: counts loops that have drained
  unsigned loops_ = 0;
  std::unique_ptr<LoopSlot[]> slots_;
};

// Runs loop `index` on the calling thread, for the life of the process.
void runServingLoop(ServingShared& shared, unsigned index);

}  // namespace encore
