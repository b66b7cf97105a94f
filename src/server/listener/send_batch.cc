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

// Sends submitted per system call at most; a busier round takes several.
constexpr unsigned kRingEntries = 256;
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

struct SendBatch::Ring {
  io_uring ring{};
  ~Ring() { io_uring_queue_exit(&ring); }
};

SendBatch::SendBatch(bool useRing) {
  if (!useRing) return;
  auto ring = std::make_unique<Ring>();
  // Cooperative task running spares the loop thread interrupts; kernels
  // that predate it take the plain setup.
  int status = io_uring_queue_init(kRingEntries, &ring->ring, IORING_SETUP_COOP_TASKRUN);
  if (status == -EINVAL) status = io_uring_queue_init(kRingEntries, &ring->ring, 0);
  if (status < 0) return;  // no io_uring here: plain sends
  ring_ = std::move(ring);
}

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
  if (ring_ == nullptr) {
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
  if (ring_ != nullptr) {
    sendThroughRing(batch_);
  } else {
    for (BatchedSender* sender : batch_) sender->onSent(sendNow(*sender));
  }
  batch_.clear();
}

void SendBatch::sendThroughRing(std::vector<BatchedSender*>& batch) {
  io_uring& ring = ring_->ring;
  size_t nextClose = 0;
  for (size_t first = 0; first < batch.size() || nextClose < closes_.size();) {
    // Closes first, then sends, as many as the ring holds; a null entry
    // means the ring is full and the rest waits for the next chunk.
    size_t closes = 0;
    while (nextClose + closes < closes_.size()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) break;
      io_uring_prep_close(sqe, closes_[nextClose + closes]);
      io_uring_sqe_set_data64(sqe, kCloseTag);
      ++closes;
    }
    size_t count = 0;
    while (first + count < batch.size()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) break;
      BatchedSender& sender = *batch[first + count];
      const std::string_view bytes = sender.unsent();
      io_uring_prep_send(sqe, sender.sendFd(), bytes.data(), bytes.size(), kSendFlags);
      io_uring_sqe_set_data64(sqe, count);
      ++count;
    }
    const size_t total = closes + count;
    int submitted = 0;
    while (total > 0) {
      submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(total));
      if (submitted != -EINTR && submitted != -EAGAIN) break;
    }
    std::vector<bool>& answered = answered_;
    answered.assign(count, false);
    for (int reaped = 0; reaped < std::max(submitted, 0); ++reaped) {
      io_uring_cqe* cqe = nullptr;
      int waited;
      do {
        waited = io_uring_wait_cqe(&ring, &cqe);
      } while (waited == -EINTR);
      if (waited < 0) break;
      const uint64_t tag = io_uring_cqe_get_data64(cqe);
      const ssize_t result = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
      if (tag == kCloseTag) continue;  // a failed close leaves nothing to do
      answered[tag] = true;
      batch[first + tag]->onSent(result);
    }
    if (total == 0 || submitted != static_cast<int>(total)) {
      // The ring failed us, which it should not; from here on, plain calls.
      // The kernel takes entries in order: the closes and sends it did not
      // take are done here, a send it took but never answered counts as
      // failed.
      ring_.reset();
      const size_t taken = static_cast<size_t>(std::max(submitted, 0));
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
