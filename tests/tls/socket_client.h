// The library-made client of test_client.h over a real socket: what it
// writes goes out with send(2), what the socket brings is handed to it, so
// that a test can drive a server that reads and writes its own socket (an
// event loop) as a client over the network would, and still choose to send
// part of a record, or bytes that are not TLS at all.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tls/test_client.h"

namespace encore::testing_support {

class SocketClient {
 public:
  // `fd` is a connected socket, borrowed; its reads and writes may block.
  SocketClient(int fd, const ClientOptions& options) : fd_(fd), client_(options) {}

  // Runs the handshake over the socket; true once it is done.
  bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Encrypts `plaintext` and sends all of it.
  void write(std::string_view plaintext);
  // The records that write() would send, left unsent: to send in part.
  std::string seal(std::string_view plaintext);
  // Sends bytes as they are.
  void sendRaw(std::string_view bytes);

  // Plaintext until `count` bytes have come, the server ends its side
  // (close_notify, a bare end, an alert) or `timeout` passes.
  std::string read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The whole of one reply with a Content-Length, or what came of it.
  std::string readReply(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends close_notify.
  void shutdown();

  // What the server's side has done so far: sent close_notify, ended the
  // socket (after close_notify or without it).
  bool closeNotifyReceived() const;
  bool socketEnded() const { return ended_; }

  TestClient& client() { return client_; }

 private:
  // Sends what the library has written.
  void flush();
  // Waits for bytes from the socket until `deadline` and hands them over;
  // false when none came (the end of the socket, or the deadline).
  bool receive(std::chrono::steady_clock::time_point deadline);

  int fd_;
  TestClient client_;
  bool ended_ = false;
};

}  // namespace encore::testing_support
