/*
 * Turns SIGTERM and SIGINT into something the server can wait for on a descriptor, and later ends
 * the process in the way the signal would have. The signals are blocked first, then read as
 * records from the signalfd; a drain consumes the first record, and a later poll shows whether
 * another has come. Ending puts the default action back and raises the signal again.
 */
#include "service/stop_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace encore {
namespace {

// The error text in readDrainSeconds spells this limit out, so both change together.
constexpr int64_t kMaxDrainSeconds = 3600;

// One set for blocking, the signalfd and unblocking, so that the three cannot drift apart.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Result<std::chrono::seconds> readDrainSeconds(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_DRAIN_SECONDS");
  if (value == nullptr || *value == '\0') return std::chrono::seconds(0);
  std::string_view text = value;
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test refuses "30s", and "0" is refused too: no drain is expressed by leaving the
  // variable unset or empty.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxDrainSeconds) {
    return fail("invalid ENCORE_DRAIN_SECONDS \"" + std::string(text) + "\": want whole seconds from 1 to 3600");
  }
  return std::chrono::seconds(seconds);
}

Result<int> takeStopSignals() {
  sigset_t set = stopSignals();
  // pthread_sigmask returns its error number and does not set errno, unlike signalfd below.
  if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return fail(std::string("pthread_sigmask: ") + std::strerror(error), error);
  }
  // Blocking comes first because a signal left unblocked would take its default action instead of
  // waiting for the descriptor.
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno), errno);
  return fd;
}

// The descriptor is a blocking one, so without a waiting signal this read would wait for the next.
void takeStopSignal(int stopFd) {
  signalfd_siginfo info{};
  (void)!::read(stopFd, &info, sizeof info);
}

// A timeout of 0 makes poll return at once, and the signal stays queued for a later read.
bool stopSignalWaits(int stopFd) {
  pollfd wait{stopFd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) != 0;
}

void endByStopSignal(int stopFd) {
  signalfd_siginfo info{};
  // Used when the read yields no full record.
  int signal = SIGTERM;
  if (::read(stopFd, &info, sizeof info) == sizeof info) signal = static_cast<int>(info.ssi_signo);
  // Both steps must precede the raise: while blocked, the signal would merely stay pending. The
  // fallback status is 143 for SIGTERM (15) and 130 for SIGINT (2).
  std::signal(signal, SIG_DFL);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  // Still here: the default action does not apply to PID 1.
  ::_exit(128 + signal);
}

}  // namespace encore
