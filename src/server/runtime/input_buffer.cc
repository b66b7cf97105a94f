#include "server/runtime/input_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace encore {
namespace {
constexpr size_t kReadSize = 4096;
// Reads at least this large go straight into the caller's memory when
// nothing is buffered: a body read then costs no buffer of the
// connection's, which matters for a client that stalls mid-body. Tiny reads
// are still gathered, to spare system calls.
constexpr size_t kDirectReadSize = 512;
constexpr size_t kKeepCapacity = 64 * 1024;

// What the input fails with when it cannot grow: short enough to be kept
// without allocating, as memory is what ran out.
constexpr const char* kOutOfMemory = "out of memory";
}  // namespace

bool InputBuffer::grow(size_t size) {
  try {
    data_.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    // The connection ends as after a failed read; the process, and every
    // other connection, go on.
    noteFailure(Error{kOutOfMemory, ENOMEM});
    return false;
  }
}

bool InputBuffer::reserveForRead() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (data_.size() - end_ < kReadSize) {
    // Slide what is left to the front before growing.
    if (start_ > 0) {
      std::memmove(data_.data(), data_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (data_.size() - end_ < kReadSize) return grow(std::max(data_.size() * 2, end_ + kReadSize));
  }
  return true;
}

void InputBuffer::append(std::string_view bytes) {
  if (start_ == end_) start_ = end_ = 0;
  if (data_.size() - end_ < bytes.size()) {
    if (start_ > 0) {
      std::memmove(data_.data(), data_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Exactly what is needed while a head trickles in, so that a slow
    // client costs the bytes it sent rather than a read buffer.
    if (data_.size() - end_ < bytes.size() && !grow(end_ + bytes.size())) return;
  }
  std::memcpy(data_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void InputBuffer::noteFailure(Error error) {
  failed_ = true;
  error_ = std::move(error);
}

bool InputBuffer::fill() {
  if (failed_ || ended_ || !reserveForRead()) return false;
  auto n = stream_->read(data_.data() + end_, data_.size() - end_);
  if (!n) {
    failed_ = true;
    error_ = n.error();
    return false;
  }
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

InputBuffer::LineStatus InputBuffer::readLine(std::string_view& line, size_t limit) {
  size_t searched = 0;
  for (;;) {
    std::string_view available(data_.data() + start_, end_ - start_);
    size_t lf = available.find('\n', searched);
    if (lf != std::string_view::npos) {
      if (lf + 1 > limit) return LineStatus::TooLong;
      line = available.substr(0, lf);
      start_ += lf + 1;
      return LineStatus::Ok;
    }
    if (available.size() >= limit) return LineStatus::TooLong;
    searched = available.size();
    if (!fill()) return failed_ ? LineStatus::ReadFailed : LineStatus::Closed;
  }
}

Result<size_t> InputBuffer::read(char* out, size_t capacity) {
  if (capacity == 0) return size_t{0};
  if (start_ == end_) {
    if (ended_) return size_t{0};
    if (capacity >= kDirectReadSize && !failed_) return stream_->read(out, capacity);
    if (!fill()) {
      if (failed_) return fail(error_);
      return size_t{0};
    }
  }
  size_t n = std::min(capacity, end_ - start_);
  std::memcpy(out, data_.data() + start_, n);
  start_ += n;
  return n;
}

std::string_view InputBuffer::peek(size_t count) {
  while (end_ - start_ < count && fill()) {
  }
  return std::string_view(data_.data() + start_, std::min(count, end_ - start_));
}

void InputBuffer::compact() {
  if (data_.size() <= kKeepCapacity && start_ != end_) return;
  std::string kept(data_.data() + start_, end_ - start_);
  if (kept.empty()) {
    std::string().swap(data_);
  } else {
    kept.reserve(kReadSize);
    data_ = std::move(kept);
    data_.resize(data_.capacity());
  }
  end_ -= start_;
  start_ = 0;
}

}  // namespace encore
