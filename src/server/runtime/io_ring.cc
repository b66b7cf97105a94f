#include "server/runtime/io_ring.h"

#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "common/plain_calls.h"

namespace encore {
namespace {

// Entries per io_uring_enter at most; a larger batch takes several.
constexpr unsigned kRingEntries = 256;

// The answer to an operation the kernel took but never answered.
constexpr ssize_t kLost = -EIO;

}  // namespace

Result<bool> readUseIoRing(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_IO_URING");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "on") return true;
  if (std::string_view(value) == "off") return false;
  return fail(std::string("invalid ENCORE_IO_URING \"") + value + "\": want on or off");
}

struct IoRing::Ring {
  io_uring Queue{};
  bool Initialised = false;  // a ring that failed to set up has nothing to tear down
  bool Enabled = false;      // a ring with one submitter starts disabled: see open()
  ~Ring() {
    if (Initialised) io_uring_queue_exit(&Queue);
  }

  // A ring with every operation this file makes, or null.
  static std::unique_ptr<Ring> open() {
    auto ring = std::make_unique<Ring>();
    // One thread makes every submission, and wants its answers only then:
    // told so, the kernel (6.1 or later) spares the ring's locking and does
    // the completions' deferred work inside that thread's own wait, rather
    // than at whatever system call it makes next. With 64 clients of
    // /health that is 5 to 7 % less CPU per request. The ring starts
    // disabled, so that the thread of its first submission becomes its
    // submitter, whichever thread built it.
    if (io_uring_queue_init(kRingEntries, &ring->Queue,
                            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED) < 0) {
      // Cooperative task running spares the loop thread interrupts. It also
      // dates the kernel (5.19 or later): older ones may park a send or
      // receive that would block instead of answering EAGAIN, which would
      // stall the loop in io_uring_enter. Those kernels get plain calls.
      if (io_uring_queue_init(kRingEntries, &ring->Queue, IORING_SETUP_COOP_TASKRUN) < 0) return nullptr;
      ring->Enabled = true;
    }
    ring->Initialised = true;
    // A sandbox may offer the ring but not every operation.
    io_uring_probe* probe = io_uring_get_probe_ring(&ring->Queue);
    if (probe == nullptr) return nullptr;
    const bool complete =
        io_uring_opcode_supported(probe, IORING_OP_SEND) && io_uring_opcode_supported(probe, IORING_OP_RECV) &&
        io_uring_opcode_supported(probe, IORING_OP_WRITE) && io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    io_uring_free_probe(probe);
    if (!complete) return nullptr;
    return ring;
  }
};

IoRing::IoRing(bool wanted, size_t smallestBatch)
    : ring_(wanted ? Ring::open() : nullptr), smallestBatch_(std::max<size_t>(smallestBatch, 1)) {
  operations_.reserve(kReservedOperations);
}

IoRing::~IoRing() {
  // Closes and lines still queued are owed to their callers.
  ShortOutputLines keepClear;
  for (const Operation& operation : operations_) {
    if (operation.What == Kind::Close) ::close(operation.Fd);
    if (operation.What == Kind::Line && !operation.Made) finishLine(operation, 0);
  }
}

bool IoRing::usesRing() const { return ring_ != nullptr; }

bool ioRingAvailable() { return IoRing(true).usesRing(); }

void IoRing::send(int fd, std::string_view bytes, int flags, uint64_t tag) {
  operations_.push_back({Kind::Send, fd, const_cast<char*>(bytes.data()), bytes.size(), flags, tag});
}

void IoRing::receive(int fd, char* buffer, size_t capacity, int flags, uint64_t tag) {
  operations_.push_back({Kind::Receive, fd, buffer, capacity, flags, tag});
}

void IoRing::write(int fd, std::string_view bytes, uint64_t tag) {
  operations_.push_back({Kind::Write, fd, const_cast<char*>(bytes.data()), bytes.size(), 0, tag});
}

void IoRing::close(int fd) {
  // Without a ring, waiting for the submission would only hold the
  // descriptor longer.
  if (!usesRing()) {
    ::close(fd);
    return;
  }
  operations_.push_back({Kind::Close, fd, nullptr, 0, 0, 0});
}

void IoRing::writeLineLater(std::string_view line) {
  // The bytes live in lines_, which may move as it grows: an operation
  // names them by offset until it is made.
  operations_.push_back({Kind::Line, STDOUT_FILENO, nullptr, line.size(), 0, lines_.size()});
  lines_.append(line);
}

void IoRing::writeWaitingLinesNow() {
  ShortOutputLines keepClear;
  // Indexed: a line of the submission under way is marked as made already.
  for (size_t i = 0; i < operations_.size(); ++i) {
    Operation& operation = operations_[i];
    if (operation.What != Kind::Line || operation.Made) continue;
    finishLine(operation, 0);
    operation.Made = true;
  }
}

std::string_view IoRing::lineOf(const Operation& operation) const {
  return std::string_view(lines_).substr(operation.Tag, operation.Size);
}

void IoRing::finishLine(const Operation& operation, size_t written) {
  writeWholeText(operation.Fd, lineOf(operation).substr(written));
}

ssize_t IoRing::makePlain(const Operation& operation) {
  for (;;) {
    ssize_t result = 0;
    switch (operation.What) {
      case Kind::Send: result = plainSend(operation.Fd, operation.Data, operation.Size, operation.Flags); break;
      case Kind::Receive: result = plainRecv(operation.Fd, operation.Data, operation.Size, operation.Flags); break;
      case Kind::Write: result = plainWrite(operation.Fd, operation.Data, operation.Size); break;
      case Kind::Close: result = ::close(operation.Fd); break;
      case Kind::Line: {
        ShortOutputLines keepClear;
        finishLine(operation, 0);
        return 0;
      }
    }
    if (result >= 0) return result;
    // A close is never retried: the descriptor is gone whatever it says.
    if (errno != EINTR || operation.What == Kind::Close) return -errno;
  }
}

bool IoRing::enableRing() {
  if (ring_->Enabled) return true;
  // liburing's own io_uring_enable_rings is not exported by every version.
  if (io_uring_register(static_cast<unsigned>(ring_->Queue.ring_fd), IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
    ring_.reset();
    return false;
  }
  ring_->Enabled = true;
  return true;
}

bool IoRing::prepareChunk(size_t first, size_t last) {
  io_uring& queue = ring_->Queue;
  // The lines go first, each linked to the next so that the kernel writes
  // them in order even when one has to wait; then everything else.
  size_t lastLine = last;
  for (size_t i = first; i < last; ++i) {
    if (operations_[i].What == Kind::Line && !operations_[i].Made) lastLine = i;
  }
  order_.clear();
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = first; i < last; ++i) {
      const Operation& operation = operations_[i];
      if ((operation.What == Kind::Line) != (pass == 0)) continue;
      if (operation.Made) continue;
      io_uring_sqe* entry = io_uring_get_sqe(&queue);
      if (entry == nullptr) break;  // cannot happen: a chunk fits the ring
      switch (operation.What) {
        case Kind::Send:
          io_uring_prep_send(entry, operation.Fd, operation.Data, operation.Size, operation.Flags);
          break;
        case Kind::Receive:
          io_uring_prep_recv(entry, operation.Fd, operation.Data, operation.Size, operation.Flags);
          break;
        case Kind::Write: io_uring_prep_write(entry, operation.Fd, operation.Data, operation.Size, -1); break;
        case Kind::Close: io_uring_prep_close(entry, operation.Fd); break;
        case Kind::Line: {
          const std::string_view line = lineOf(operation);
          io_uring_prep_write(entry, operation.Fd, line.data(), static_cast<unsigned>(line.size()), -1);
          if (i != lastLine) entry->flags |= IOSQE_IO_LINK;
          break;
        }
      }
      io_uring_sqe_set_data64(entry, i);
      order_.push_back(i);
    }
  }
  return lastLine != last;
}

size_t IoRing::enterAndCollect(size_t first, size_t count) {
  io_uring& queue = ring_->Queue;
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&queue, static_cast<unsigned>(order_.size()));
  } while (submitted == -EINTR || submitted == -EAGAIN);
  // The kernel takes entries in order: those it took are answered here.
  const size_t taken = submitted > 0 ? static_cast<size_t>(submitted) : 0;
  answered_.assign(count, false);
  results_.assign(count, 0);
  for (size_t got = 0; got < taken; ++got) {
    io_uring_cqe* completion = nullptr;
    int waited;
    do {
      waited = io_uring_wait_cqe(&queue, &completion);
    } while (waited == -EINTR);
    if (waited < 0) break;
    const uint64_t index = io_uring_cqe_get_data64(completion);
    const ssize_t result = completion->res;
    io_uring_cqe_seen(&queue, completion);
    if (index < first || index >= first + count) continue;  // not one of ours: cannot happen
    answered_[index - first] = true;
    results_[index - first] = result;
  }
  const bool whole =
      taken == order_.size() && std::all_of(answered_.begin(), answered_.end(), [](bool b) { return b; });
  // The ring failed us, which it should not; from here on, plain calls.
  if (!whole) ring_.reset();
  return taken;
}

void IoRing::settleLines(size_t first, size_t taken) {
  for (size_t position = 0; position < order_.size(); ++position) {
    Operation& operation = operations_[order_[position]];
    if (operation.What != Kind::Line) break;  // the lines came first
    operation.Made = true;
    const size_t slot = order_[position] - first;
    if (position >= taken) {
      finishLine(operation, 0);  // never taken
    } else if (answered_[slot]) {
      const ssize_t result = results_[slot];
      if (result >= 0 && static_cast<size_t>(result) < operation.Size) {
        finishLine(operation, static_cast<size_t>(result));
      } else if (result == -ECANCELED || result == -EAGAIN || result == -EINTR) {
        finishLine(operation, 0);
      }
      // Any other failure drops the line, as a failed log write is.
    }
    // Taken but never answered: it may have been written; not again.
  }
}

void IoRing::answerChunk(size_t first, size_t taken, const std::function<void(uint64_t tag, ssize_t result)>& answer) {
  for (size_t position = 0; position < order_.size(); ++position) {
    const size_t index = order_[position];
    // A copy: an answer may queue operations, which may move the vector.
    const Operation operation = operations_[index];
    if (operation.What == Kind::Line) continue;
    if (position >= taken) {
      // Never taken: made now as a plain call.
      const ssize_t result = makePlain(operation);
      if (operation.What != Kind::Close) answer(operation.Tag, result);
    } else if (operation.What != Kind::Close) {
      // What the kernel took but did not answer may or may not have happened.
      answer(operation.Tag, answered_[index - first] ? results_[index - first] : kLost);
    }
  }
}

size_t IoRing::submitThroughRing(size_t first, size_t last,
                                 const std::function<void(uint64_t tag, ssize_t result)>& answer) {
  if (!enableRing()) return 0;  // made as plain calls by the caller
  const size_t count = last - first;
  const bool hasLines = prepareChunk(first, last);
  if (order_.empty()) return count;  // every line of the chunk went out ahead
  size_t taken = 0;
  {
    // Lines on their way keep out of a long text's way; answers run tasks
    // that may write one, so the guard ends before them.
    std::optional<ShortOutputLines> keepClear;
    if (hasLines) keepClear.emplace();
    taken = enterAndCollect(first, count);
    if (hasLines) settleLines(first, taken);
  }
  answerChunk(first, taken, answer);
  return count;
}

void IoRing::submit(const std::function<void(uint64_t tag, ssize_t result)>& answer) {
  if (operations_.empty()) return;
  // Operations that answers queue go after these, and wait for the next
  // submission. They may move the vector: it is indexed, never iterated.
  const size_t total = operations_.size();
  size_t next = 0;
  // A lone operation has nothing to share an io_uring_enter with, and the
  // plain call costs less than the ring's round trip (one client, say); a
  // few may cost less as plain calls too, where system calls are cheap.
  const bool batchPays = total >= smallestBatch_;
  while (next < total && batchPays && usesRing()) {
    const size_t last = std::min(total, next + kRingEntries);
    next += submitThroughRing(next, last, answer);
  }
  for (; next < total; ++next) {
    const Operation operation = operations_[next];
    if (operation.What == Kind::Line) {
      if (operation.Made) continue;
      operations_[next].Made = true;
    }
    const ssize_t result = makePlain(operation);
    if (operation.What != Kind::Close && operation.What != Kind::Line) answer(operation.Tag, result);
  }
  // The lines made are the front of lines_; those queued since move up.
  size_t madeLineBytes = 0;
  for (size_t i = 0; i < total; ++i) {
    if (operations_[i].What == Kind::Line) madeLineBytes = operations_[i].Tag + operations_[i].Size;
  }
  operations_.erase(operations_.begin(), operations_.begin() + static_cast<std::ptrdiff_t>(total));
  if (madeLineBytes > 0) {
    lines_.erase(0, madeLineBytes);
    for (Operation& operation : operations_) {
      if (operation.What == Kind::Line) operation.Tag -= madeLineBytes;
    }
  }
}

}  // namespace encore
