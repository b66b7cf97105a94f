// The one owner of io_uring: an event loop's batches of system calls. A
// caller queues typed operations (send, receive, write, close), then
// submits them together and hears each answer. With a ring, the whole
// batch costs one io_uring_enter; without one (an old kernel, a container
// whose seccomp profile forbids it, ENCORE_IO_URING=off) or after the ring
// has failed, the same operations are made as plain system calls, one by
// one, at the submission. Callers never see which: a new operation, or a
// change to the fallback, is a change in this file and its .cc alone.
//
// Every operation queued here completes without waiting (sends and
// receives carry MSG_DONTWAIT, writes go to files or pipes that do not
// block the loop, closes never wait), so every one is answered within the
// submitting call and no buffer has to outlive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/batched_close.h"
#include "common/output.h"
#include "common/result.h"

namespace encore {

// ENCORE_IO_URING from `lookup`: "on" (also when unset or empty) or "off",
// which keeps the loops to plain system calls whatever the kernel offers.
Result<bool> readUseIoRing(const std::function<const char*(const char*)>& lookup);

// Whether an event loop that wants io_uring gets it here: the kernel offers
// a ring with every operation this file makes. Sets up a ring and tears it
// down; for `encore --check`, which says how the loops would make their calls.
bool ioRingAvailable();

// Also a CloseBatcher: the files an event loop's requests are done with
// close with its next submission. And a LineBatcher: its requests' short
// standard-output lines are written with its next submission too, each
// with a write of its own, in order, ahead of the other operations.
class IoRing final : public CloseBatcher, public LineBatcher {
 public:
  // Room for the operations of a round, and in the batches for their
  // connections, taken when the loop starts: a loop short of memory later
  // on then still makes its usual rounds, and only a round larger than this
  // needs more.
  static constexpr size_t kReservedOperations = 256;

  // `wanted`: whether to try io_uring at all. The ring is used only where
  // the kernel offers it with every operation queued here (and is recent
  // enough to answer a send that would block with EAGAIN at once).
  // Submissions of fewer than `smallestBatch` operations are made as plain
  // calls, ring or not.
  explicit IoRing(bool wanted = true, size_t smallestBatch = 2);
  ~IoRing() override;  // makes the closes still queued
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Whether submissions go through io_uring (false from a failure on).
  bool usesRing() const;

  // Queued operations, each answered at the next submit with its `tag`
  // and its result: what the system call returns, or -errno. Closes carry
  // no tag and have no answer: a failed close leaves nothing to do.
  void send(int fd, std::string_view bytes, int flags, uint64_t tag);
  void receive(int fd, char* buffer, size_t capacity, int flags, uint64_t tag);
  void write(int fd, std::string_view bytes, uint64_t tag);
  void close(int fd);
  void closeLater(int fd) override { close(fd); }
  // Copies `line`; no answer. Lines go to standard output in the order
  // queued, and a line the kernel takes only in part is finished with
  // plain writes. A failed line is dropped, as a failed log write is.
  void writeLineLater(std::string_view line) override;
  void writeWaitingLinesNow() override;
  size_t queued() const { return operations_.size(); }

  // Makes the queued operations and hands each answer, in whatever order
  // they come, to `answer`. `answer` may queue operations of its own (an
  // answer may start a task that replies, closes a file or writes a log
  // line): they wait for the next submission.
  // A submission smaller than the smallest batch is made as plain calls.
  // An operation the kernel took but never answered is answered with -EIO
  // (its bytes may have gone, or not); the rest, after such a failure, are
  // made as plain calls, and the ring is not used again.
  void submit(const std::function<void(uint64_t tag, ssize_t result)>& answer);

 private:
  enum class Kind : uint8_t { Send, Receive, Write, Close, Line };
  struct Operation {
    Kind What;
    int Fd;
    char* Data;  // a line's bytes are at Tag in lines_ instead
    size_t Size;
    int Flags;
    uint64_t Tag;
    bool Made = false;  // a line written ahead of its submission
  };

  struct Ring;

  // Makes operations_[first, last) through the ring and answers them all;
  // returns how many (the chunk). When the ring fails, what it did not take
  // is made with plain calls, and the ring is not used again.
  size_t submitThroughRing(size_t first, size_t last, const std::function<void(uint64_t tag, ssize_t result)>& answer);
  // Its steps. A ring starts disabled (one submitter: see Ring::open) and
  // is enabled at the first submission; false when that fails, and the
  // ring is gone.
  bool enableRing();
  // Gives the kernel the chunk's operations not yet made, lines first (in
  // order_); whether there are lines among them.
  bool prepareChunk(size_t first, size_t last);
  // One io_uring_enter for them, and the answers it brings (answered_,
  // results_); returns how many entries the kernel took. A ring that did
  // not take or answer everything is given up.
  size_t enterAndCollect(size_t first, size_t count);
  // Marks the chunk's lines made, and finishes with plain writes those the
  // kernel wrote in part, cancelled or never took.
  void settleLines(size_t first, size_t taken);
  // Hands every other operation its answer; what the kernel never took is
  // made now as a plain call.
  void answerChunk(size_t first, size_t taken, const std::function<void(uint64_t tag, ssize_t result)>& answer);
  ssize_t makePlain(const Operation& operation);
  std::string_view lineOf(const Operation& operation) const;
  // Writes what is left of a line after `written` bytes, with plain calls.
  void finishLine(const Operation& operation, size_t written);

  std::unique_ptr<Ring> ring_;  // null without a usable ring
  const size_t smallestBatch_;
  std::vector<Operation> operations_;
  std::vector<bool> answered_;    // per operation of the chunk in the ring; kept for its capacity
  std::vector<ssize_t> results_;  // per operation of the chunk in the ring
  std::vector<size_t> order_;     // the chunk's operations in the order given to the kernel
  std::string lines_;             // the bytes of the queued lines
};

}  // namespace encore
