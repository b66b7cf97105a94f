// How the service ends. SIGTERM and SIGINT are taken by the server's own
// wait (a signalfd) rather than left to their default action, because as
// PID 1 of a container without an init the kernel drops signals whose
// action is the default: the service would ignore every stop request.
//
//   - Without a drain, a stop signal ends the process at once, as the
//     signal's default action would (and as PID 1, with status 128 + signal).
//   - With ENCORE_DRAIN_SECONDS=N, it stops accepting, closes waiting
//     connections, lets the requests in flight finish (their access-log
//     lines included) for up to N seconds, then exits with status 0.
#pragma once

#include <chrono>
#include <functional>

#include "common/result.h"

namespace encore {

// ENCORE_DRAIN_SECONDS through `lookup` (getenv's shape): unset or empty
// means no drain (0); otherwise a whole number of seconds from 1 to 3600.
Result<std::chrono::seconds> readDrainSeconds(const std::function<const char*(const char*)>& lookup);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts later, and returns a descriptor that turns readable when one
// arrives. Call before any thread is started.
Result<int> takeStopSignals();

// Consumes the stop signal waiting on `stopFd` (the first of a drain), so
// that the descriptor turns readable again only when another one comes.
void takeStopSignal(int stopFd);
// Whether a stop signal waits on `stopFd`, without waiting for one.
bool stopSignalWaits(int stopFd);

// Ends the process as the stop signal waiting on `stopFd` asks: by that
// signal's default action, or with status 128 + signal where the default
// does not apply (PID 1).
[[noreturn]] void endByStopSignal(int stopFd);

}  // namespace encore
