// Everything one event loop owns besides its epoll set, its timers and its
// tasks, in one place that is handed on explicitly: to each protocol
// session the loop opens (ProtocolFactory::open), and through the session
// to each request it serves (LoopServices). Nothing of a loop hides in a
// thread's globals, so what a connection that moves to another loop takes
// with it, and what it takes from the new loop, is there to read: it leaves
// its old loop's context behind and serves its next request with the new
// one's.
//
// One per loop, used on the loop's thread only. The buffers lent here are
// used and done with inside one call that never waits, so the loop's tasks
// share them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/loop_services.h"
#include "common/round_clock.h"
#include "server/runtime/io_ring.h"
#include "server/runtime/protocol_session.h"
#include "server/runtime/read_batch.h"
#include "server/runtime/send_batch.h"

namespace encore {

class LoopContext {
 public:
  // `useRing` and `smallestRingBatch` as for IoRing.
  explicit LoopContext(bool useRing = false, size_t smallestRingBatch = 2)
      : ring_(useRing, smallestRingBatch), sends_(ring_), reads_(ring_) {}
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  // The readings of the loop's current round (unset outside a loop: then
  // it reads the clocks live).
  RoundClock& clock() { return services_.Clock; }
  const RoundClock& clock() const { return services_.Clock; }
  // What the loop lends to the requests it serves.
  LoopServices& services() { return services_; }

  // The loop's calls: the ring, and the round's batches of replies and reads.
  IoRing& ring() { return ring_; }
  SendBatch& sends() { return sends_; }
  ReadBatch& reads() { return reads_; }
  // Lets the requests' closes and short log lines wait for the loop's next
  // submission, when it goes through the ring (`lines`: when standard
  // output takes them there at no extra cost); else they are made at once.
  void batchThroughRing(bool lines) {
    services_.Closes = ring_.usesRing() ? &ring_ : nullptr;
    services_.Lines = ring_.usesRing() && lines ? &ring_ : nullptr;
  }
  void batchNothing() {
    services_.Closes = nullptr;
    services_.Lines = nullptr;
  }

  // Where the loop's own reads land before the bytes go to a session.
  std::span<char> readScratch() { return {scratch_.get(), kScratchSize}; }
  // Sessions at rest, kept by the protocol that opened them for its next
  // connections on this loop (see ProtocolFactory::recycle).
  std::vector<std::unique_ptr<ProtocolSession>>& restingSessions() { return resting_; }
  // A reply head is built here and copied to its connection's output.
  std::string& headBuffer() { return head_; }
  // The Date of the replies sent in one second.
  SecondText& replyDate() { return replyDate_; }

 private:
  LoopServices services_;
  IoRing ring_;  // plain system calls without io_uring
  SendBatch sends_;
  ReadBatch reads_;
  static constexpr size_t kScratchSize = 64 * 1024;
  std::unique_ptr<char[]> scratch_ = std::make_unique_for_overwrite<char[]>(kScratchSize);
  std::vector<std::unique_ptr<ProtocolSession>> resting_;
  std::string head_;
  SecondText replyDate_;
};

}  // namespace encore
