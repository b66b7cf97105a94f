// A connected, non-blocking TCP socket as a ByteStream for code that runs in
// a task. A read or write that would block does not block the thread: it
// asks its waiter (the connection, which knows the event loop) to suspend
// the task until the socket is ready, then tries again. Sends never raise
// SIGPIPE, and file bodies go out with sendfile(2).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/listener/byte_stream.h"
#include "server/listener/event_loop.h"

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
  // The socket stays owned by the caller.
  LoopStream(int fd, std::string peer, SocketWaiter& waiter) : fd_(fd), peer_(std::move(peer)), waiter_(waiter) {}

  Result<size_t> read(char* buffer, size_t capacity) override;
  Result<void> write(std::string_view bytes) override { return send(bytes, 0); }
  Result<void> writeBeforeMore(std::string_view bytes) override { return send(bytes, MSG_MORE); }
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override;
  void closeGracefully(std::chrono::milliseconds linger) override;
  std::string peerAddress() const override { return peer_; }

 private:
  Result<void> send(std::string_view bytes, int flags);

  int fd_;
  std::string peer_;
  SocketWaiter& waiter_;
};

}  // namespace encore
