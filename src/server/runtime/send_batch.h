// The replies that one event loop has ready at the end of a round, sent
// together. A short reply is usually complete when its request's task ends;
// instead of one send(2) per reply, the loop gathers them and, where the
// kernel offers io_uring, hands them all over with a single system call.
// Without io_uring (an old kernel, or a container that forbids it) each
// reply still goes out with its own send(2), at the same moment.
//
// Sends never wait: a socket that cannot take all the bytes reports how
// many it took (or EAGAIN), and its owner waits for the socket to drain.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "server/runtime/io_ring.h"

namespace encore {

// Something with bytes to send at the end of the round: a connection.
class BatchedSender {
 public:
  virtual int sendFd() const = 0;
  // The bytes to send now; stays valid until onSent.
  virtual std::string_view unsent() const = 0;
  // The kernel's answer: the number of bytes taken (possibly fewer than
  // offered), or -errno. The sender may delete itself here.
  virtual void onSent(ssize_t result) = 0;

 protected:
  virtual ~BatchedSender() = default;

 private:
  friend class SendBatch;
  bool queued_ = false;
};

class SendBatch {
 public:
  // The files that the round's requests are done with close through the
  // same ring (see IoRing::closeLater), with the same system call.
  explicit SendBatch(IoRing& ring) : ring_(ring) {
    queue_.reserve(IoRing::kReservedOperations);
    batch_.reserve(IoRing::kReservedOperations);
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues `sender` for the end of the round; queuing twice is once.
  void queue(BatchedSender& sender);
  // Takes `sender` out of the queue (before it goes away, or when it will
  // send by itself after all).
  void drop(BatchedSender& sender);
  size_t queued() const { return queue_.size(); }

  // Sends for every queued sender and reports each result (with whatever
  // else waits in the ring: the closes of the round's files).
  void sendAll();

 private:
  IoRing& ring_;
  std::vector<BatchedSender*> queue_;
  std::vector<BatchedSender*> batch_;  // the round being sent; kept for its capacity
};

}  // namespace encore
