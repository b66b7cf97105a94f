// An owned file descriptor, closed when its owner goes away, so that a
// descriptor is closed whichever path its owner takes (the file responder
// holds every file it opens in one, for instance).
#pragma once

#include <unistd.h>

#include <utility>

#include "common/batched_close.h"

namespace encore {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), batcher_(std::exchange(other.batcher_, nullptr)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
      batcher_ = std::exchange(other.batcher_, nullptr);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it from now on.
  int release() {
    batcher_ = nullptr;
    return std::exchange(fd_, -1);
  }

  // For a file that is only read: its close may wait for `batcher`'s next
  // batch of system calls (batched_close.h); null closes it at once.
  void closeWith(CloseBatcher* batcher) { batcher_ = fd_ >= 0 ? batcher : nullptr; }

  // Closes the descriptor held so far (a failed close is of no use to a
  // reader-only file) and takes `fd` in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      if (batcher_ != nullptr) {
        batcher_->closeLater(fd_);
      } else {
        ::close(fd_);
      }
    }
    fd_ = fd;
    batcher_ = nullptr;
  }

 private:
  int fd_ = -1;
  CloseBatcher* batcher_ = nullptr;
};

}  // namespace encore
