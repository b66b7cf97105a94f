// A connected TCP socket as a ByteStream. Sends never raise SIGPIPE, and file
// bodies go out with sendfile(2).
#pragma once

#include "server/listener/byte_stream.h"

namespace encore {

class SocketStream : public ByteStream {
 public:
  SocketStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Result<size_t> read(char* buffer, size_t capacity) override;
  Result<void> write(std::string_view bytes) override;
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override;
  void closeGracefully(std::chrono::milliseconds linger) override;
  std::optional<Result<size_t>> readWithin(char* buffer, size_t capacity, std::chrono::milliseconds timeout) override;
  int fd() const { return fd_; }
  std::string peerAddress() const override { return peer_; }

 private:
  int fd_;
  std::string peer_;
  std::chrono::milliseconds receiveTimeout_{0};  // as set on the socket; 0 = none
};

// "ip:port" for an IPv4 or IPv6 socket address; IPv4 clients of a
// dual-stack socket are shown in dotted form.
std::string formatSocketAddress(const void* address);

// "<call>: <system error text in lower case>", e.g. "write: broken pipe".
std::string systemErrorText(const char* call, int error);

}  // namespace encore
