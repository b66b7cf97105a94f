// SIGHUP and SIGUSR1. Their default action ends the process, so that a log
// rotation's `kill -HUP` or a `systemctl reload` would take the service
// down. Here SIGHUP asks for a reload: encore re-reads what can be re-read
// while it serves, and writes one line saying what; SIGUSR1 is ignored, with
// a line. Both are taken from a signalfd by a thread of their own, as the
// stop signals are (stop_signals.h), so that they also reach PID 1 of a
// container and never interrupt a system call of the event loops.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace encore {

// What a reload re-reads; returns what it did, for the log line ("" when
// nothing can be re-read while serving). Runs on the signals' thread.
using ReloadAction = std::function<std::string()>;

// Blocks SIGHUP and SIGUSR1 in the calling thread, and so in every thread it
// starts later, and returns a descriptor that turns readable when one
// arrives. Call before any thread is started.
Result<int> takeReloadSignals();

// The application-log line for `signal` (SIGHUP or SIGUSR1), given what a
// reload did ("" for nothing).
std::string reloadSignalLine(int signal, const std::string& reloaded);

// Starts the thread that answers the signals waiting on `signalFd` for the
// life of the process: each SIGHUP runs `reload`, and each signal writes its
// line to the application log.
Result<void> answerReloadSignals(int signalFd, ReloadAction reload);

}  // namespace encore
