// What the event loops of one listening socket share, and the life of each
// loop: accepting connections, serving them, and, when asked to stop with a
// drain, closing the waiting connections at once while the requests in
// flight finish.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/http/request_handler.h"
#include "server/listener/connection_lifetime.h"

namespace encore {

class ServingShared {
 public:
  // `fd` is the listening socket; `loops` the number of loops that will run
  // runServingLoop with indexes 0 to loops - 1.
  static Result<ServingShared*> create(int fd, std::string acceptPrefix, RequestHandler& handler,
                                       ConnectionLimits limits, unsigned loops);

  int ListenFd;
  std::string AcceptPrefix;  // "accept tcp [::]:8080: "
  RequestHandler& Handler;
  ConnectionLimits Limits;
  std::atomic<bool> Stopping{false};

  // A loop's end of serving: a permanent failure ends it for all.
  void reportFailure(Error error);
  // A draining loop has no request left in flight.
  void reportDrained();
  // Loops that could not be started count as drained from the start.
  void giveUpLoops(unsigned count);
  // The wake-up descriptor of loop `index`, written to ask it to drain.
  int wakerOf(unsigned index) const { return wakers_[index]; }

  // Waits until a loop fails (returned) or `stopFd` turns readable (when
  // given). Then returns at once without `drain`; with it, asks every loop
  // to drain and returns when all have, or when `drain` has passed.
  Result<void> serveUntilEnd(int stopFd, std::chrono::seconds drain);

 private:
  ServingShared(int fd, std::string acceptPrefix, RequestHandler& handler, ConnectionLimits limits);

  std::mutex mutex_;
  std::optional<Error> failure_;
  int failureEvent_ = -1;  // eventfd: a failure was recorded
  int drainedEvent_ = -1;  // eventfd: counts loops that have drained
  unsigned loops_ = 0;
  std::vector<int> wakers_;
};

// Runs loop `index` on the calling thread, for the life of the process.
void runServingLoop(ServingShared& shared, unsigned index);

}  // namespace encore
