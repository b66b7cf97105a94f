#include "common/output.h"

#include <cerrno>
#include <climits>
#include <pthread.h>
#include <unistd.h>

namespace encore {
namespace {

// Serialises the writers of one stream so that lines never interleave.
//
// The kernel already delivers a single write of at most PIPE_BUF bytes to a
// pipe, a file or a terminal in one piece, so such lines only share the lock:
// they never wait for one another, which matters when every request writes
// two access-log lines from its own thread. A longer text, which a pipe may
// take in several pieces, holds the lock alone for all of its writes.
class OutputLock {
 public:
  OutputLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Long texts must not starve behind a steady flow of short lines.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }

  void write(int fd, std::string_view text) {
    const bool whole = text.size() <= PIPE_BUF;
    if (whole) {
      pthread_rwlock_rdlock(&lock_);
    } else {
      pthread_rwlock_wrlock(&lock_);
    }
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a failed log write is dropped
      text.remove_prefix(static_cast<size_t>(n));
    }
    pthread_rwlock_unlock(&lock_);
  }

 private:
  pthread_rwlock_t lock_;
};

OutputLock& stdoutLock() {
  static OutputLock lock;
  return lock;
}
OutputLock& stderrLock() {
  static OutputLock lock;
  return lock;
}

}  // namespace

void writeStandardOutput(std::string_view text) { stdoutLock().write(STDOUT_FILENO, text); }
void writeStandardError(std::string_view text) { stderrLock().write(STDERR_FILENO, text); }

}  // namespace encore
