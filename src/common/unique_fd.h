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
      : fd_(std::exchange(other.fd_, -1)), inBatch_(std::exchange(other.inBatch_, false)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
      inBatch_ = std::exchange(other.inBatch_, false);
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
    inBatch_ = false;
    return std::exchange(fd_, -1);
  }

  // For a file that is only read: its close may wait for the thread's next
  // batch of system calls (batched_close.h).
  void closeInBatch() { inBatch_ = fd_ >= 0; }

  // Closes the descriptor held so far (a failed close is of no use to a
  // reader-only file) and takes `fd` in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      if (inBatch_) {
        encore::closeInBatch(fd_);
      } else {
        ::close(fd_);
      }
    }
    fd_ = fd;
    inBatch_ = false;
  }

 private:
  int fd_ = -1;
  bool inBatch_ = false;
};

}  // namespace encore
