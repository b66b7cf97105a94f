// One io_uring instance, for the batches of system calls of an event loop:
// entries are prepared, then submitted together with one io_uring_enter,
// which also waits for their answers. Everything the loop puts in it
// completes without waiting (sends and receives with MSG_DONTWAIT, closes),
// so every entry is answered within that one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"

struct io_uring_sqe;

namespace encore {

// ENCORE_IO_URING from `lookup`: "on" (also when unset or empty) or "off",
// which keeps the loops to plain system calls whatever the kernel offers.
Result<bool> readUseIoRing(const std::function<const char*(const char*)>& lookup);

class IoRing {
 public:
  // Null when the kernel offers no io_uring, or forbids it (a container's
  // seccomp profile may): the loop then makes its calls one by one.
  static std::unique_ptr<IoRing> open();
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // False once the ring has failed; its users make plain calls from then on.
  bool usable() const { return !broken_; }

  // The next entry to fill, or null when the ring is full or broken.
  io_uring_sqe* prepare();

  // Submits the prepared entries and hands each answer, in whatever order
  // they come, to `answer` (the entry's tag, as set with
  // io_uring_sqe_set_data64, and its result). Returns how many entries the
  // kernel took: the first ones prepared. When it took fewer than were
  // prepared, or an answer did not come, the ring is broken from then on.
  size_t submit(const std::function<void(uint64_t tag, int result)>& answer);

 private:
  struct State;
  explicit IoRing(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  unsigned prepared_ = 0;
  bool broken_ = false;
};

}  // namespace encore
