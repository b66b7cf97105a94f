// A connected, non-blocking TCP socket as a ByteStream for code that runs in
// a task. A read or write that would block does not block the thread: it
// asks its waiter (the connection, which knows the event loop) to suspend
// the task until the socket is ready, then tries again. Sends never raise
// SIGPIPE, and file bodies go out with sendfile(2). With a body or send
// time-out (connection_lifetime.h), a wait that outlasts it shuts the socket
// both ways and fails: the connection is over.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/runtime/byte_stream.h"
#include "server/runtime/connection_lifetime.h"
#include "server/runtime/event_loop.h"

namespace encore {

class SocketWaiter {
 public:
  // Suspends the running task until the socket reports one of `events`
  // (epoll flags; errors and hang-ups always count) or `deadline` passes.
  // False when the deadline passed first.
  virtual bool waitFor(uint32_t events, std::optional<LoopTime> deadline) = 0;
  virtual LoopTime now() const = 0;

 protected:
  virtual ~SocketWaiter() = default;
};

class LoopStream : public ByteStream {
 public:
  // The socket stays owned by the caller; `limits` outlive the stream.
  LoopStream(int fd, std::string peer, SocketWaiter& waiter, const ConnectionLimits& limits)
      : fd_(fd), peer_(std::move(peer)), waiter_(waiter), limits_(limits) {}

  Result<size_t> read(char* buffer, size_t capacity) override;
  Result<size_t> readBounded(char* buffer, size_t capacity, ReadBound bound, bool restart) override;
  Result<void> write(std::string_view bytes) override { return send(bytes, 0); }
  Result<void> writeBeforeMore(std::string_view bytes) override { return send(bytes, MSG_MORE); }
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override;
  void closeGracefully(std::chrono::milliseconds linger) override;
  std::string peerAddress() const override { return peer_; }

  // The connection has waited past a time limit: from now on reads and
  // writes fail at once ("i/o timeout"), so that the request in flight
  // ends with what it sent, and the socket's close is a reset (SO_LINGER
  // with a zero time). An orderly close would leave whatever the client has
  // not taken in the kernel, with its memory, for as long as the client
  // keeps its window shut. Nothing is sent before the reset, not even a
  // FIN, which the client would take for an orderly end.
  void expire();

  // Asks a readBounded() that waits, or the next one to wait, to give up
  // with EINTR: a drain wakes a protocol that waits for its next request
  // in a task. True when one waits now: its waiter resumes it (the
  // connection does, from its next round).
  bool interrupt() {
    interrupted_ = true;
    return inBoundedWait_;
  }
  bool interruptPending() const { return interrupted_ && inBoundedWait_; }

 private:
  Result<void> send(std::string_view bytes, int flags);
  // Waits for `events` up to `limit`; false (and the stream expired) when
  // the limit passed first.
  bool waitWithin(uint32_t events, const std::optional<std::chrono::milliseconds>& limit);

  int fd_;
  std::string peer_;
  SocketWaiter& waiter_;
  const ConnectionLimits& limits_;
  bool expired_ = false;
  bool interrupted_ = false;
  bool inBoundedWait_ = false;
  ReadBound bound_ = ReadBound::Body;
  LoopTime boundSince_{};
};

}  // namespace encore
