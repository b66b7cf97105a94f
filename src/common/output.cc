#include "common/output.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace encore {
namespace {

// The lock is held only for the write system call. An adaptive mutex spins
// briefly before sleeping, which suits such short holds far better than
// putting every contending request thread to sleep.
class OutputLock {
 public:
  OutputLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

void writeLocked(int fd, OutputLock& lock, std::string_view text) {
  lock.lock();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  lock.unlock();
}

OutputLock& stdoutLock() {
  static OutputLock lock;
  return lock;
}
OutputLock& stderrLock() {
  static OutputLock lock;
  return lock;
}

}  // namespace

void writeStandardOutput(std::string_view text) { writeLocked(STDOUT_FILENO, stdoutLock(), text); }
void writeStandardError(std::string_view text) { writeLocked(STDERR_FILENO, stderrLock(), text); }

}  // namespace encore
