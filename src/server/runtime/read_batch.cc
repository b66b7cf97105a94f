#include "server/runtime/read_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace encore {
namespace {

// A read that would wait answers EAGAIN at once instead, so that every
// read is answered within the submitting call.
constexpr int kReadFlags = MSG_DONTWAIT;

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
  // Left uninitialised: zeroing would make all 64 KiB resident in every
  // loop, where only the pieces that reads fill need to be.
  if (pieces_ == nullptr) {
    try {
      pieces_ = std::make_unique_for_overwrite<char[]>(kPieces * kPieceSize);
    } catch (const std::bad_alloc&) {
      // No memory to read into: this round's readers fail as after a failed
      // read (their connections end), and the next round tries again.
      for (size_t i = 0; i < batch_.size(); ++i) {
        BatchedReader* reader = batch_[i];
        if (reader == nullptr) continue;
        reader->queued_ = false;
        reader->onRead(-ENOMEM, {});
      }
      batch_.clear();
      return;
    }
  }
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
  results_.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    ring_.receive(batch_[chunk_[i]]->readFd(), pieces_.get() + i * kPieceSize, kPieceSize, kReadFlags, i);
  }
  ring_.submit([this](uint64_t tag, ssize_t result) { results_[tag] = result; });
  for (size_t i = 0; i < count; ++i) {
    // Another reader's bytes may have ended this one (a task it started
    // may close connections): it is then null here.
    BatchedReader* reader = batch_[chunk_[i]];
    if (reader == nullptr) continue;
    reader->queued_ = false;
    const ssize_t result = results_[i];
    const char* piece = pieces_.get() + i * kPieceSize;
    reader->onRead(result, std::string_view(piece, result > 0 ? static_cast<size_t>(result) : 0));
  }
}

}  // namespace encore
