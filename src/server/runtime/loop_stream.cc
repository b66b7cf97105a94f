#include "server/runtime/loop_stream.h"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/plain_calls.h"
#include "server/runtime/socket_text.h"

namespace encore {
namespace {
// What a wait past its time-out fails with: "read: i/o timeout".
constexpr const char* kTimedOut = "i/o timeout";

// Makes the coming close of the socket `fd` a reset.
void resetOnClose(int fd) {
  const linger now{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}
}  // namespace

bool LoopStream::waitWithin(uint32_t events, const std::optional<std::chrono::milliseconds>& limit) {
  if (!limit) {
    waiter_.waitFor(events, std::nullopt);
    return true;
  }
  if (waiter_.waitFor(events, waiter_.now() + *limit)) return true;
  expire();
  return false;
}

void LoopStream::expire() {
  expired_ = true;
  resetOnClose(fd_);
}

Result<size_t> LoopStream::read(char* buffer, size_t capacity) {
  if (expired_) return fail(std::string("read: ") + kTimedOut);
  for (;;) {
    ssize_t n = plainRecv(fd_, buffer, capacity, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWithin(EPOLLIN | EPOLLRDHUP, limits_.BodyTimeout)) return fail(std::string("read: ") + kTimedOut);
      continue;
    }
    return fail(systemErrorText("read", errno), errno);
  }
}

Result<size_t> LoopStream::readBounded(char* buffer, size_t capacity, ReadBound bound, bool restart) {
  if (bound != bound_ || restart) boundSince_ = waiter_.now();
  bound_ = bound;
  if (expired_) return fail(std::string("read: ") + kTimedOut, ETIMEDOUT);
  const std::optional<std::chrono::milliseconds>& limit = bound == ReadBound::Body   ? limits_.BodyTimeout
                                                          : bound == ReadBound::Idle ? limits_.IdleTimeout
                                                          : bound == ReadBound::Head ? limits_.HeadTimeout
                                                                                     : limits_.SendTimeout;
  for (;;) {
    ssize_t n = plainRecv(fd_, buffer, capacity, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(systemErrorText("read", errno), errno);
    if (interrupted_) {
      interrupted_ = false;
      return fail("read: interrupted", EINTR);
    }
    std::optional<LoopTime> deadline;
    // The body's limit is for each wait, the others for all of them.
    if (limit) deadline = (bound == ReadBound::Body ? waiter_.now() : boundSince_) + *limit;
    inBoundedWait_ = true;
    const bool inTime = waiter_.waitFor(EPOLLIN | EPOLLRDHUP, deadline);
    inBoundedWait_ = false;
    if (interrupted_) {
      interrupted_ = false;
      return fail("read: interrupted", EINTR);
    }
    if (!inTime) {
      // Past the idle limit nothing is lost: the protocol may close in
      // order. Past the others the close is a reset, as for read().
      if (bound != ReadBound::Idle) expire();
      return fail(std::string("read: ") + kTimedOut, ETIMEDOUT);
    }
  }
}

Result<void> LoopStream::send(std::string_view bytes, int flags) {
  if (expired_) return fail(std::string("write: ") + kTimedOut);
  while (!bytes.empty()) {
    ssize_t n = plainSend(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWithin(EPOLLOUT, limits_.SendTimeout)) return fail(std::string("write: ") + kTimedOut);
      continue;
    }
    return fail(systemErrorText("write", errno), errno);
  }
  return {};
}

Result<int64_t> LoopStream::sendFile(int fd, int64_t offset, int64_t length) {
  if (expired_) return fail(std::string("sendfile: ") + kTimedOut);
  int64_t done = 0;
  while (done < length) {
    off_t position = offset + done;
    // Pieces of at most 1 GiB: sendfile moves at most ~2 GiB per call.
    size_t piece = static_cast<size_t>(std::min<int64_t>(length - done, int64_t{1} << 30));
    ssize_t n = ::sendfile(fd_, fd, &position, piece);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return done;  // the file shrank under us: fewer bytes than asked
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWithin(EPOLLOUT, limits_.SendTimeout)) return fail(std::string("sendfile: ") + kTimedOut);
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
      return ByteStream::sendFile(fd, offset, length);  // a file the kernel cannot splice
    }
    return fail(systemErrorText("sendfile", errno), errno);
  }
  return done;
}

void LoopStream::closeGracefully(std::chrono::milliseconds linger) {
  if (expired_) return;  // the close resets the connection: nothing to wait for
  ::shutdown(fd_, SHUT_WR);
  const LoopTime deadline = waiter_.now() + linger;
  char scrap[4096];
  while (waiter_.now() < deadline) {
    ssize_t n = ::recv(fd_, scrap, sizeof scrap, 0);
    if (n > 0) continue;
    if (n == 0) return;  // the peer has closed too
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (!waiter_.waitFor(EPOLLIN | EPOLLRDHUP, deadline)) return;
  }
}

}  // namespace encore
