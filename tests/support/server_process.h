// End-to-end test support: starts the real encore binary with PORT=0 in a
// temporary working directory, reads back from /proc the port the kernel gave
// it, talks to it over raw loopback sockets and reads back what it wrote on
// standard output and standard error. No port is picked in advance, so no
// other process can take it between the pick and the server's bind.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "support/transport.h"

namespace encore::testing_support {

// The path of the encore binary of this build.
std::string encoreBinary();

class ServerProcess {
 public:
  // Starts `binary` (default: the encore binary of this build) in
  // `workingDirectory` and waits (at most 10 s) until it holds a listening
  // socket, whose port port() then gives. PORT is "0" unless `environment`
  // sets it; `environment` adds or overrides variables ("" values are set
  // empty). Throws, with what the process wrote on standard error, when it
  // cannot be started, exits first or does not listen in time. A server
  // given a TLS certificate file in `environment` speaks TLS, and so do
  // its exchange() and the clients made for it.
  explicit ServerProcess(const std::string& workingDirectory, std::map<std::string, std::string> environment = {},
                         const std::string& binary = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  Transport transport() const { return transport_; }
  // What the process has written so far.
  std::string standardOutput() const;
  std::string standardError() const;
  // Waits until standard output holds at least `lines` line feeds.
  std::string waitForOutputLines(size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until standard error contains `text`.
  std::string waitForError(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Sends `request`, half-closes nothing, and reads until the server closes
  // the connection (or `timeout` passes).
  std::string exchange(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Stops the process; returns its exit status (or -signal).
  int stop();

 private:
  [[noreturn]] void failToStart(const std::string& why);

  std::string directory_;
  TempDir logs_;  // what the process writes on standard output and error
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  Transport transport_ = Transport::Clear;
};

// Runs `binary` with `arguments` in `workingDirectory` until it exits (at
// most `timeout`, then it is killed and the status is -1), returning its
// exit status and what it wrote. Throws when the binary cannot be started.
struct ProcessResult {
  int ExitStatus = -1;
  std::string Output;
  std::string Error;
};
ProcessResult runToExit(const std::string& workingDirectory, std::map<std::string, std::string> environment,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& binary = "",
                        const std::vector<std::string>& arguments = {});

class TestClient;

// A client connection for keep-alive tests, in clear text or over TLS (the
// server's certificate taken as it comes): either way the test sends and
// reads plaintext. The TLS handshake is done in the constructor, or, for a
// server that may not accept the connection for a while, goes on as the
// client reads, what is sent meanwhile waiting for it.
class Client {
 public:
  enum class Handshake { First, WhileReading };

  // A `receiveBuffer` above 0 is the socket's receive buffer, set before
  // the connection is made: small, it keeps a large reply stalled in the
  // server.
  explicit Client(int port, Transport transport = Transport::Clear, int receiveBuffer = 0,
                  Handshake handshake = Handshake::First);
  // A client in the transport `server` speaks.
  explicit Client(const ServerProcess& server, Handshake handshake = Handshake::First)
      : Client(server.port(), server.transport(), 0, handshake) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Waits (up to 10 s) for the TLS handshake to be done; true when it is
  // (always in clear text). A handshake that fails ends the connection.
  bool finishHandshake();
  // Closes the sending side of the socket only: over TLS a bare end,
  // without close_notify.
  void shutdownSend();
  // Over TLS: `bytes`, then close_notify, in one write to the socket (in
  // clear text: `bytes`, then the end of the sending side).
  void sendWithCloseNotify(std::string_view bytes);
  // Reads one reply framed by its Content-Length or chunked coding; a reply
  // without either is read to the end of the connection.
  std::string readReply(bool headRequest = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads exactly `count` bytes (or what arrives before close/timeout).
  std::string readBytes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server closes (over TLS: until the socket ends, after
  // close_notify or without it); returns what arrived.
  std::string readToClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server has closed the connection (waits up to `timeout`):
  // over TLS, the socket's end, whether or not close_notify came first.
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // The port of the client's end of the connection.
  int localPort() const;
  // How the socket's end came, once it has: 0 for an orderly close, else
  // the error of the read that met it (ECONNRESET for a reset).
  int endError() const { return endError_; }
  // Over TLS: whether the server sent close_notify before what has been
  // read so far ended.
  bool closeNotifyReceived() const { return closeNotify_; }

 private:
  // Appends what the next read of the socket brings (plaintext over TLS)
  // to pending_; false when nothing came before `timeout` or the stream
  // has ended.
  bool fillSome(std::chrono::milliseconds timeout);
  // Reads the socket once, waiting until `deadline`, into `into`; false
  // when nothing came (the socket's end sets socketEnded_).
  bool receive(std::chrono::steady_clock::time_point deadline, std::string& into);
  // Reads what comes until the socket ends; false when `deadline` passes
  // first.
  bool awaitSocketEnd(std::chrono::steady_clock::time_point deadline);
  // Takes the handshake as far as what arrives before `deadline` brings
  // it; true once it is done (a refused one ends the connection).
  bool advanceHandshake(std::chrono::steady_clock::time_point deadline);
  // Sends the ciphertext the TLS client has written.
  void flushTls() const;
  void sendRaw(std::string_view bytes) const;

  int fd_ = -1;
  std::unique_ptr<TestClient> tls_;
  bool handshaking_ = false;
  std::string queued_;  // plaintext sent during the handshake
  std::string pending_;
  bool eof_ = false;  // the plaintext has ended
  bool socketEnded_ = false;
  bool closeNotify_ = false;
  int endError_ = 0;
};

// Withholds every further descriptor from process `pid` (its soft limit of
// open files goes to 0) until restore() or the end of the guard, so that a
// test sees how the server fares out of descriptors.
class DescriptorsWithheld {
 public:
  explicit DescriptorsWithheld(int pid);
  ~DescriptorsWithheld() { restore(); }
  DescriptorsWithheld(const DescriptorsWithheld&) = delete;
  DescriptorsWithheld& operator=(const DescriptorsWithheld&) = delete;

  // Whether the limit was lowered.
  bool ok() const { return withheld_; }
  void restore();

 private:
  int pid_;
  bool withheld_ = false;
  unsigned long long current_ = 0;  // the soft limit to give back
};

// Replaces the value of every "Date: ..." line by "X", so that replies
// compare byte for byte.
std::string maskDate(std::string reply);

}  // namespace encore::testing_support
