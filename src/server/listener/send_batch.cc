#include "server/listener/send_batch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace encore {
namespace {

// Sends submitted per system call at most; a busier round takes several.
constexpr unsigned kRingEntries = 256;
// MSG_DONTWAIT makes a full socket answer EAGAIN at once instead of parking
// the send in the kernel, so every send is answered within the submitting
// call and its bytes need not outlive the round.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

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

SendBatch::~SendBatch() = default;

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

void SendBatch::sendAll() {
  if (queue_.empty()) return;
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
  for (size_t first = 0; first < batch.size();) {
    size_t count = 0;
    while (first + count < batch.size()) {
      // Null only when the ring is full: the rest waits for the next chunk.
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) break;
      BatchedSender& sender = *batch[first + count];
      const std::string_view bytes = sender.unsent();
      io_uring_prep_send(sqe, sender.sendFd(), bytes.data(), bytes.size(), kSendFlags);
      io_uring_sqe_set_data64(sqe, count);
      ++count;
    }
    int submitted = 0;
    do {
      if (count == 0) break;  // a ring that offers no room at all: see below
      submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(count));
    } while (submitted == -EINTR || submitted == -EAGAIN);
    std::vector<bool>& answered = answered_;
    answered.assign(count, false);
    for (int reaped = 0; reaped < std::max(submitted, 0); ++reaped) {
      io_uring_cqe* cqe = nullptr;
      int waited;
      do {
        waited = io_uring_wait_cqe(&ring, &cqe);
      } while (waited == -EINTR);
      if (waited < 0) break;
      const size_t i = io_uring_cqe_get_data64(cqe);
      const ssize_t result = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
      answered[i] = true;
      batch[first + i]->onSent(result);
    }
    if (count == 0 || submitted != static_cast<int>(count)) {
      // The ring failed us, which it should not; what it did not answer
      // goes out with plain sends, now and from here on.
      ring_.reset();
      for (size_t i = 0; i < count; ++i) {
        if (!answered[i]) batch[first + i]->onSent(sendNow(*batch[first + i]));
      }
      for (size_t i = first + count; i < batch.size(); ++i) batch[i]->onSent(sendNow(*batch[i]));
      return;
    }
    first += count;
  }
}

}  // namespace encore
