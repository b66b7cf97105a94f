#include "common/output.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace encore {
namespace {

void writeLocked(int fd, std::mutex& lock, std::string_view text) {
  std::lock_guard guard(lock);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& stdoutLock() {
  static std::mutex lock;
  return lock;
}
std::mutex& stderrLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void writeStandardOutput(std::string_view text) { writeLocked(STDOUT_FILENO, stdoutLock(), text); }
void writeStandardError(std::string_view text) { writeLocked(STDERR_FILENO, stderrLock(), text); }

}  // namespace encore
