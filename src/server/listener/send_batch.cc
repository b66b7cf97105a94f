#include "server/listener/send_batch.h"

#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace encore {
namespace {

// MSG_DONTWAIT makes a full socket answer EAGAIN at once instead of parking
// the send in the kernel, so every send is answered within the submitting
// call and its bytes need not outlive the round.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
// The tag of a close in the ring; sends carry their index in the chunk.
constexpr uint64_t kCloseTag = ~uint64_t{0};

ssize_t sendNow(BatchedSender& sender) {
  const std::string_view bytes = sender.unsent();
  for (;;) {
    ssize_t n = ::send(sender.sendFd(), bytes.data(), bytes.size(), kSendFlags);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

SendBatch::~SendBatch() {
  for (int fd : closes_) ::close(fd);
}

void SendBatch::queue(BatchedSender& sender) {
  if (sender.queued_) return;
  sender.queued_ = true;
  queue_.push_back(&sender);
}

void SendBatch::drop(BatchedSender& sender) {
  if (!sender.queued_) return;
  sender.queued_ = false;
  // Rare (a connection that closes or starts a task with a reply still
  // queued), and a round's queue is short.
  std::replace(queue_.begin(), queue_.end(), &sender, static_cast<BatchedSender*>(nullptr));
}

void SendBatch::closeLater(int fd) {
  if (!usesRing()) {
    ::close(fd);
    return;
  }
  closes_.push_back(fd);
}

void SendBatch::sendAll() {
  if (queue_.empty() && closes_.empty()) return;
  batch_.swap(queue_);
  // Once out of the queue, a sender may queue itself again (for the next
  // round) or go away from its own onSent.
  std::erase(batch_, nullptr);
  for (BatchedSender* sender : batch_) sender->queued_ = false;
  if (usesRing()) {
    sendThroughRing();
  } else {
    for (BatchedSender* sender : batch_) sender->onSent(sendNow(*sender));
  }
  batch_.clear();
}

void SendBatch::sendThroughRing() {
  std::vector<BatchedSender*>& batch = batch_;
  size_t nextClose = 0;
  for (size_t first = 0; first < batch.size() || nextClose < closes_.size();) {
    // Closes first, then sends, as many as the ring holds; the rest waits
    // for the next chunk.
    size_t closes = 0;
    while (nextClose + closes < closes_.size()) {
      io_uring_sqe* entry = ring_->prepare();
      if (entry == nullptr) break;
      io_uring_prep_close(entry, closes_[nextClose + closes]);
      io_uring_sqe_set_data64(entry, kCloseTag);
      ++closes;
    }
    size_t count = 0;
    while (first + count < batch.size()) {
      io_uring_sqe* entry = ring_->prepare();
      if (entry == nullptr) break;
      BatchedSender& sender = *batch[first + count];
      const std::string_view bytes = sender.unsent();
      io_uring_prep_send(entry, sender.sendFd(), bytes.data(), bytes.size(), kSendFlags);
      io_uring_sqe_set_data64(entry, count);
      ++count;
    }
    std::vector<bool>& answered = answered_;
    answered.assign(count, false);
    // Two words of capture: std::function keeps them without allocating.
    const size_t taken = ring_->submit([this, first](uint64_t tag, int result) {
      if (tag == kCloseTag) return;  // a failed close leaves nothing to do
      answered_[tag] = true;
      batch_[first + tag]->onSent(result);
    });
    if (closes + count == 0 || !ring_->usable()) {
      // The ring failed us, which it should not; from here on, plain calls.
      // The kernel takes entries in order: the closes and sends it did not
      // take are done here, and a send it took but never answered counts
      // as failed.
      for (size_t i = taken; i < closes; ++i) ::close(closes_[nextClose + i]);
      for (size_t i = nextClose + closes; i < closes_.size(); ++i) ::close(closes_[i]);
      closes_.clear();
      for (size_t i = 0; i < count; ++i) {
        if (answered[i]) continue;
        batch[first + i]->onSent(closes + i < taken ? -EIO : sendNow(*batch[first + i]));
      }
      for (size_t i = first + count; i < batch.size(); ++i) batch[i]->onSent(sendNow(*batch[i]));
      return;
    }
    nextClose += closes;
    first += count;
  }
  closes_.clear();
}

}  // namespace encore
