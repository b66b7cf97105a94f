#include "server/listener/read_batch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace encore {
namespace {

// A read that would wait answers EAGAIN at once instead, so that every
// read is answered within the submitting call.
constexpr int kReadFlags = MSG_DONTWAIT;

// The answer of a read that the kernel took but never answered: its bytes
// may be lost, so the connection must not go on.
constexpr ssize_t kLost = -EIO;
// Not read yet: a read the kernel did not take is made with recv(2).
constexpr ssize_t kUnread = -EINPROGRESS;

}  // namespace

void ReadBatch::queue(BatchedReader& reader) {
  if (reader.queued_) return;
  reader.queued_ = true;
  queue_.push_back(&reader);
}

void ReadBatch::drop(BatchedReader& reader) {
  if (!reader.queued_) return;
  reader.queued_ = false;
  std::replace(queue_.begin(), queue_.end(), &reader, static_cast<BatchedReader*>(nullptr));
  std::replace(batch_.begin(), batch_.end(), &reader, static_cast<BatchedReader*>(nullptr));
}

void ReadBatch::readAll() {
  if (queue_.empty()) return;
  batch_.swap(queue_);
  if (pieces_ == nullptr) pieces_ = std::make_unique<char[]>(kPieces * kPieceSize);
  // Chunks of up to kPieces readers, gathered only when their turn comes:
  // a reader that an earlier one's bytes ended is null by then.
  for (size_t next = 0; next < batch_.size();) {
    chunk_.clear();
    for (; next < batch_.size() && chunk_.size() < kPieces; ++next) {
      if (batch_[next] != nullptr) chunk_.push_back(next);
    }
    readChunk();
  }
  batch_.clear();
}

void ReadBatch::readChunk() {
  const size_t count = chunk_.size();
  results_.assign(count, kUnread);
  if (usesRing()) {
    size_t prepared = 0;
    for (; prepared < count; ++prepared) {
      io_uring_sqe* entry = ring_->prepare();
      if (entry == nullptr) break;
      io_uring_prep_recv(entry, batch_[chunk_[prepared]]->readFd(), pieces_.get() + prepared * kPieceSize, kPieceSize,
                         kReadFlags);
      io_uring_sqe_set_data64(entry, prepared);
    }
    const size_t taken = ring_->submit([this](uint64_t tag, int result) { results_[tag] = result; });
    for (size_t i = 0; i < std::min(taken, prepared); ++i) {
      if (results_[i] == kUnread) results_[i] = kLost;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // Another reader's bytes may have ended this one (a task it started
    // may close connections): it is then null here.
    BatchedReader* reader = batch_[chunk_[i]];
    if (reader == nullptr) continue;
    reader->queued_ = false;
    char* piece = pieces_.get() + i * kPieceSize;
    ssize_t result = results_[i];
    while (result == kUnread) {
      result = ::recv(reader->readFd(), piece, kPieceSize, kReadFlags);
      if (result < 0) result = errno == EINTR ? kUnread : -errno;
    }
    reader->onRead(result, std::string_view(piece, result > 0 ? static_cast<size_t>(result) : 0));
  }
}

}  // namespace encore
