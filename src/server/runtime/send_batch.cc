#include "server/runtime/send_batch.h"

#include <sys/socket.h>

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

}  // namespace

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
  for (size_t i = 0; i < batch_.size(); ++i) {
    BatchedSender& sender = *batch_[i];
    sender.queued_ = false;
    ring_.send(sender.sendFd(), sender.unsent(), kSendFlags, i);
  }
  // Each sender hears only its own answer, so one going away harms none.
  ring_.submit([this](uint64_t tag, ssize_t result) { batch_[tag]->onSent(result); });
  batch_.clear();
}

}  // namespace encore
