#include "service/reload_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/app_log.h"

namespace encore {

Result<int> takeReloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return fail(std::string("pthread_sigmask: ") + std::strerror(error), error);
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno), errno);
  return fd;
}

std::string reloadSignalLine(int signal, const std::string& reloaded) {
  if (signal == SIGHUP) {
    if (!reloaded.empty()) return "SIGHUP: reloaded " + reloaded + "; serving on";
    return "SIGHUP: nothing to reload (settings are read at start only: restart to change them); serving on";
  }
  return "SIGUSR1: ignored; serving on";
}

Result<void> answerReloadSignals(int signalFd, ReloadAction reload) {
  try {
    std::thread([signalFd, reload = std::move(reload)] {
      for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(signalFd, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof info) return;  // the descriptor failed: the signals stay blocked, and so harmless
        const int signal = static_cast<int>(info.ssi_signo);
        appLog(reloadSignalLine(signal, signal == SIGHUP && reload ? reload() : std::string()));
      }
    }).detach();
  } catch (const std::system_error& failure) {
    return fail(std::string("cannot start the signal thread: ") + failure.what());
  }
  return {};
}

}  // namespace encore
