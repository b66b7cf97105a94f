/*
 * Carries a connection's bytes through blocking socket calls, repeating calls that a signal
 * interrupted and turning other failures into results that name the call. Bytes come in through
 * read and readWithin, which share one receive time-out kept on the socket, and leave through
 * write and sendFile. closeGracefully ends the sending side and drains the peer, but the
 * descriptor stays open until the destructor runs.
 */
#include "server/listener/socket_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace encore {

std::string systemErrorText(const char* call, int error) {
  std::string text = std::strerror(error);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(call) + ": " + text;
}

std::string formatSocketAddress(const void* address) {
  const auto* generic = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (generic->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  // Every family other than AF_INET is read as IPv6, so the caller must pass one of these two.
  const auto* v6 = static_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    in_addr v4{};
    std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6->sin6_port));
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> SocketStream::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN is the idle time-out of readWithin; plain reads wait on.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(systemErrorText("read", errno), errno);
  }
}

Result<void> SocketStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemErrorText("write", errno), errno);
    // send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<int64_t> SocketStream::sendFile(int fd, int64_t offset, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    // sendfile advances this copy and leaves the file's own offset alone, so each round computes
    // it afresh from done.
    off_t position = offset + done;
    // Pieces of at most 1 GiB: sendfile moves at most ~2 GiB per call.
    size_t piece = static_cast<size_t>(std::min<int64_t>(length - done, int64_t{1} << 30));
    ssize_t n = ::sendfile(fd_, fd, &position, piece);
    if (n < 0 && errno == EINTR) continue;
    // The fallback starts again at offset, so it is allowed only while nothing has gone out; later
    // it would send the first bytes twice.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
      return ByteStream::sendFile(fd, offset, length);  // a file the kernel cannot splice
    }
    if (n < 0) return fail(systemErrorText("sendfile", errno), errno);
    if (n == 0) return fail("unexpected EOF");  // the file shrank under us
    done += n;
  }
  return done;
}

std::optional<Result<size_t>> SocketStream::readWithin(char* buffer, size_t capacity,
                                                       std::chrono::milliseconds timeout) {
  // The time-out lives on the socket, so that waiting for the next request
  // costs the one receive call it always did. It is set once per connection.
  if (timeout != receiveTimeout_) {
    // 1500 ms becomes 1 s and 500000 us. Zero switches the time-out off, which is also the state
    // of a new socket.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    // Without the time-out the call still reads, but may then wait past the limit instead of
    // returning nullopt.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return read(buffer, capacity);
    receiveTimeout_ = timeout;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<size_t>(fail(systemErrorText("read", errno), errno));
  }
}

// Sends the end of the stream first, then discards input until the peer closes, an error occurs or
// linger runs out. Closing with unread input can make TCP reset the connection and cost the peer
// the end of the response.
void SocketStream::closeGracefully(std::chrono::milliseconds linger) {
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + linger;
  char scrap[4096];
  for (;;) {
    // Measured against a fixed deadline, so a peer that keeps sending cannot prolong the wait. A
    // remainder below 1 ms rounds down to 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd_, scrap, sizeof scrap, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the peer has closed too
  }
}

}  // namespace encore
