#include "common/output.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>

#include "common/plain_calls.h"

namespace encore {
namespace {

// A number of the calling thread's own, the same for every stream. Threads
// share a slot only beyond the number of slots, which costs sharing a cache
// line, never correctness: a slot counts its busy writers.
size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// Serialises the writers of one stream so that lines never interleave.
//
// The kernel already delivers a single write of at most PIPE_BUF bytes to a
// pipe, a file or a terminal in one piece, so such lines need only keep out
// of the way of a longer text, which a pipe may take in several pieces and
// which therefore has the stream to itself for all of its writes.
//
// Every request writes two short lines, from whichever thread serves it, so
// a short line must not touch memory that other threads write: it marks
// itself busy in a slot of its own thread's (one cache line each) and looks
// whether a long text is being written. A long text raises its flag, then
// waits until no slot is busy. With sequentially consistent order between
// "mark busy, then look at the flag" and "raise the flag, then look at the
// slots", one of the two always sees the other.
class OutputLock {
 public:
  void write(int fd, std::string_view text) {
    if (text.size() > PIPE_BUF) {
      writeAlone(fd, text);
      return;
    }
    enterShort();
    writeWholeText(fd, text);
    leaveShort();
  }

  // Around the writes of short lines.
  void enterShort() {
    std::atomic<unsigned>& busy = mySlot().Busy;
    for (;;) {
      busy.fetch_add(1, std::memory_order_seq_cst);
      if (!longText_.load(std::memory_order_seq_cst)) break;
      busy.fetch_sub(1, std::memory_order_release);
      // A long text is on its way: wait for it to finish.
      std::lock_guard wait(longWriters_);
    }
  }
  void leaveShort() { mySlot().Busy.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<unsigned> Busy{0};
  };

  Slot& mySlot() { return slots_[threadSlot() % kSlots]; }

  void writeAlone(int fd, std::string_view text) {
    std::lock_guard alone(longWriters_);
    longText_.store(true, std::memory_order_seq_cst);
    for (const Slot& slot : slots_) {
      while (slot.Busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    writeWholeText(fd, text);
    longText_.store(false, std::memory_order_release);
  }

  std::array<Slot, kSlots> slots_{};
  std::atomic<bool> longText_{false};
  std::mutex longWriters_;  // long texts, one at a time; short lines wait on it while one is written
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

void writeWholeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = plainWrite(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is dropped
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStandardOutput(std::string_view text) { stdoutLock().write(STDOUT_FILENO, text); }

void writeStandardOutput(std::string_view text, LineBatcher* lines) {
  if (lines != nullptr) {
    if (text.size() <= PIPE_BUF) {
      lines->writeLineLater(text);
      return;
    }
    lines->writeWaitingLinesNow();
  }
  stdoutLock().write(STDOUT_FILENO, text);
}

ShortOutputLines::ShortOutputLines() { stdoutLock().enterShort(); }
ShortOutputLines::~ShortOutputLines() { stdoutLock().leaveShort(); }

void writeStandardError(std::string_view text) { stderrLock().write(STDERR_FILENO, text); }

}  // namespace encore
