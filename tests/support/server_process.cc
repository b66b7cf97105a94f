#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/process_sockets.h"
#include "support/wait_until.h"
#include "tls/test_client.h"

extern char** environ;

namespace encore::testing_support {
namespace {

// A file that cannot be opened reads as empty text, so asking for the output of a child that
// failed before creating its files gives "".
std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

int connectLoopback(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Our environment with `overrides` on top, as execve takes it. Without
// ENCORE_SOURCE_DIR, which ctest gives every test to find the sources by:
// it is no setting of the server's, and `encore --check` would warn of it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name) && name != "ENCORE_SOURCE_DIR") entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// Starts `binary` and returns once the exec has happened: from then on the
// child's descriptors are its own, not the copy of ours a fork leaves, so
// /proc shows only sockets the server opened. Throws when the exec fails.
pid_t spawn(const std::string& binary, const std::string& directory,
            const std::map<std::string, std::string>& environment, const std::string& stdoutPath,
            const std::string& stderrPath, std::vector<std::string> arguments = {}) {
  std::vector<std::string> entries = childEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  arguments.insert(arguments.begin(), binary);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child reports a failed exec on this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until the exec. The server gets
    // standard input, output and error and nothing else: descriptors this
    // test inherited (from ctest, say) would count among the server's and
    // hold their files open as long as it runs.
    int failure = 0;
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (chdir(directory.c_str()) != 0) {
      failure = errno;
    } else {
      int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(binary.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    (void)!write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + binary + " in " + directory + ": " + std::strerror(failure));
  }
  return pid;
}

// Waits up to `timeout` for `pid` to exit and reaps it; returns its wait
// status if it exited. The wait is on the process itself (a pidfd), so it
// ends the moment the process does.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // An exit that has already happened is picked up without waiting. A status can be collected only
  // once, so after a value is returned the pid must not be waited on or signalled again.
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  // glibc 2.36 declares pidfd_open without C linkage for C++: call the kernel.
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    // A pidfd becomes readable when its process ends. The poll result is not needed, since the
    // waitpid below decides whether there is a status.
    pollfd exited{handle, POLLIN, 0};
    ::poll(&exited, 1, static_cast<int>(timeout.count()));
    ::close(handle);
  } else {
    std::this_thread::sleep_for(timeout);  // a kernel without pidfds
  }
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// How long a server may take to listen, and how often we look: each look
// reads a few small /proc files, and between looks we wait on the process
// itself, so an early exit is seen at once.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStartPoll = std::chrono::milliseconds(2);

std::string defaultBinary(const std::string& binary) { return binary.empty() ? ENCORE_BINARY : binary; }

}  // namespace

std::string encoreBinary() { return ENCORE_BINARY; }

ServerProcess::ServerProcess(const std::string& workingDirectory, std::map<std::string, std::string> environment,
                             const std::string& binary)
    : directory_(workingDirectory), stdoutPath_(logs_.pathOf("stdout")), stderrPath_(logs_.pathOf("stderr")) {
  // Port 0: the kernel picks a free port at the bind, and we read it back.
  environment.try_emplace("PORT", "0");
  const auto certificate = environment.find("ENCORE_TLS_CERT_FILE");
  if (certificate != environment.end() && !certificate->second.empty()) transport_ = Transport::Tls;
  try {
    pid_ = spawn(defaultBinary(binary), directory_, environment, stdoutPath_, stderrPath_);
  } catch (const std::runtime_error& failure) {
    failToStart(failure.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (auto port = listeningPortOf(pid_)) {
      port_ = *port;
      return;
    }
    if (auto status = waitForExit(pid_, kStartPoll)) {
      pid_ = -1;
      failToStart("the server ended (" + describeStatus(*status) + ") before it listened");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      failToStart("the server did not listen within 10 s");
    }
  }
}

void ServerProcess::failToStart(const std::string& why) {
  // The text is copied into the exception while the log directory still exists; that directory is
  // removed as the throw leaves the constructor.
  std::string error = standardError();
  throw std::runtime_error(why + "; its standard error: " + error);
}

ServerProcess::~ServerProcess() { stop(); }

// Waits without a time limit for the server to act on SIGTERM. An exit with status 3 gives 3, and
// a death by SIGTERM gives -15. A second call, such as the destructor's after an explicit stop,
// finds pid_ negative and returns -1.
int ServerProcess::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string ServerProcess::standardOutput() const { return readWholeFile(stdoutPath_); }
std::string ServerProcess::standardError() const { return readWholeFile(stderrPath_); }

// Only finished lines count: "a\nb" holds one. When the time runs out the latest text is returned
// anyway, so the caller has to check what it got.
std::string ServerProcess::waitForOutputLines(size_t lines, std::chrono::milliseconds timeout) const {
  std::string output;
  waitUntil(
      [&] {
        output = standardOutput();
        return static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) >= lines;
      },
      timeout, std::chrono::milliseconds(5));
  return output;
}

// As with the output lines, a timeout is not reported; the text read last comes back, with or
// without the match.
std::string ServerProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) const {
  std::string error;
  waitUntil(
      [&] {
        error = standardError();
        return error.find(text) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(5));
  return error;
}

std::string ServerProcess::exchange(std::string_view request, std::chrono::milliseconds timeout) const {
  Client client(*this);
  client.send(request);
  return client.readToClose(timeout);
}

ProcessResult runToExit(const std::string& workingDirectory, std::map<std::string, std::string> environment,
                        std::chrono::milliseconds timeout, const std::string& binary,
                        const std::vector<std::string>& arguments) {
  TempDir logs;
  std::string out = logs.path() + "/out", err = logs.path() + "/err";
  pid_t pid = spawn(defaultBinary(binary), workingDirectory, environment, out, err, arguments);
  ProcessResult result;
  std::optional<int> status = waitForExit(pid, timeout);
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  result.ExitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.Output = readWholeFile(out);
  result.Error = readWholeFile(err);
  return result;
}

Client::Client(int port, Transport transport, int receiveBuffer, Handshake handshake) {
  fd_ = connectLoopback(port, receiveBuffer);
  if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  if (transport == Transport::Clear) return;
  tls_ = std::make_unique<TestClient>(ClientOptions{});
  handshaking_ = true;
  advanceHandshake(std::chrono::steady_clock::now());  // the ClientHello goes out now
  if (handshake == Handshake::First) finishHandshake();
}

bool Client::advanceHandshake(std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = tls_->ssl();
  std::string wire;
  while (handshaking_) {
    const int done = SSL_do_handshake(ssl);
    const int error = SSL_get_error(ssl, done);
    ERR_clear_error();
    flushTls();
    if (done == 1) {
      handshaking_ = false;
      break;
    }
    wire.clear();
    if (error != SSL_ERROR_WANT_READ) {
      handshaking_ = false;
      eof_ = true;  // refused: the connection carries nothing
      return false;
    }
    if (!receive(deadline, wire)) {
      if (!socketEnded_) return false;  // not yet
      BIO_set_mem_eof_return(SSL_get_rbio(ssl), 0);
      continue;
    }
    BIO_write(SSL_get_rbio(ssl), wire.data(), static_cast<int>(wire.size()));
  }
  // What the test sent meanwhile goes now, in its order.
  const std::string queued = std::exchange(queued_, "");
  send(queued);
  return true;
}

Client::~Client() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void Client::sendRaw(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::flushTls() const {
  std::string sealed;
  char block[16384];
  int n = 0;
  while ((n = BIO_read(SSL_get_wbio(tls_->ssl()), block, sizeof block)) > 0)
    sealed.append(block, static_cast<size_t>(n));
  sendRaw(sealed);
}

void Client::send(std::string_view bytes) {
  if (!tls_) return sendRaw(bytes);
  if (handshaking_) {
    // Kept until the handshake is done, so that a client of a server that
    // has not accepted the connection yet does not wait here.
    queued_.append(bytes);
    advanceHandshake(std::chrono::steady_clock::now());
    return;
  }
  // Records of at most 16 KiB each, all sent in one go. A write the library
  // refuses (the connection has failed) sends nothing, as a send on a
  // closed socket does.
  size_t written = 0;
  if (!bytes.empty()) (void)SSL_write_ex(tls_->ssl(), bytes.data(), bytes.size(), &written);
  ERR_clear_error();
  flushTls();
}

void Client::sendWithCloseNotify(std::string_view bytes) {
  if (!tls_) {
    sendRaw(bytes);
    return shutdownSend();
  }
  finishHandshake();
  size_t written = 0;
  if (!bytes.empty()) (void)SSL_write_ex(tls_->ssl(), bytes.data(), bytes.size(), &written);
  tls_->shutdown();
  ERR_clear_error();
  flushTls();
}

bool Client::finishHandshake() {
  if (handshaking_) advanceHandshake(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return !handshaking_ && !eof_;
}

void Client::shutdownSend() {
  if (tls_) finishHandshake();  // what was sent goes before the end
  ::shutdown(fd_, SHUT_WR);
}

int Client::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool Client::receive(std::chrono::steady_clock::time_point deadline, std::string& into) {
  if (socketEnded_) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    socketEnded_ = true;
    endError_ = n < 0 ? errno : 0;
    return false;
  }
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Client::fillSome(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!tls_) {
    if (receive(deadline, pending_)) return true;
    eof_ = socketEnded_;
    return false;
  }
  if (handshaking_ && !advanceHandshake(deadline)) return false;
  SSL* ssl = tls_->ssl();
  std::string wire;
  for (;;) {
    char block[16384];
    size_t n = 0;
    if (SSL_read_ex(ssl, block, sizeof block, &n) == 1) {
      pending_.append(block, n);
      return true;
    }
    const int error = SSL_get_error(ssl, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
      closeNotify_ = true;
      eof_ = true;
      return false;
    }
    if (error != SSL_ERROR_WANT_READ || socketEnded_) {
      eof_ = true;  // a bare end, an alert, or bytes that are not TLS
      return false;
    }
    wire.clear();
    if (!receive(deadline, wire)) {
      if (!socketEnded_) return false;  // nothing yet
      // From now on the input reads as its end, not as "more later".
      BIO_set_mem_eof_return(SSL_get_rbio(ssl), 0);
      continue;
    }
    BIO_write(SSL_get_rbio(ssl), wire.data(), static_cast<int>(wire.size()));
  }
}

std::string Client::readBytes(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes left over from earlier reads are used first. With "abcdef" pending and a count of 4,
  // "abcd" is returned without touching the socket and "ef" stays for the next read.
  while (pending_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fillSome(left)) break;
  }
  std::string out = pending_.substr(0, std::min(count, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string Client::readToClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fillSome(left)) break;
  }
  if (eof_) awaitSocketEnd(deadline);
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool Client::awaitSocketEnd(std::chrono::steady_clock::time_point deadline) {
  // Over TLS the plaintext may end (close_notify) before the socket does;
  // what comes after close_notify is not read as plaintext.
  std::string after;
  while (!socketEnded_) {
    if (!receive(deadline, after) && !socketEnded_ && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

bool Client::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fillSome(left);
  }
  return awaitSocketEnd(deadline);
}

// One deadline covers the head and the body together. If time or the connection runs out, the part
// that arrived is returned.
std::string Client::readReply(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto more = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 && fillSome(left);
  };
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::exchange(pending_, "");
  }
  headEnd += 4;
  std::string head = pending_.substr(0, headEnd);
  // Header names are matched in lower case. The copy has the same length as the head, so an offset
  // found in it is valid in both.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int status = std::atoi(head.c_str() + 9);
  size_t total = headEnd;
  // These replies end at the blank line whatever their headers say; a reply to HEAD may state a
  // length without sending a body.
  bool noBody = headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!noBody) {
    // The leading line break ties the match to the start of a header line. The pattern is 18
    // characters long, so the digits begin 18 past the match; a 60-byte head with length 5 gives a
    // total of 65.
    size_t length = lower.find("\r\ncontent-length: ");
    if (length != std::string::npos) {
      total += std::strtoull(head.c_str() + length + 18, nullptr, 10);
      while (pending_.size() < total && more()) {
      }
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        // The search starts at the last line break of the head, so an empty body, where "0"
        // follows the head directly, is found too. The pattern is 7 characters long and belongs to
        // the reply, which keeps its chunk framing undecoded.
        size_t end = pending_.find("\r\n0\r\n\r\n", headEnd - 2);
        if (end != std::string::npos) {
          total = end + 7;
          break;
        }
        if (!more()) {
          total = pending_.size();
          break;
        }
      }
    } else {
      while (more()) {
      }
      total = pending_.size();
    }
  }
  // A body cut short leaves fewer bytes than its stated length. Anything beyond the total stays
  // pending as the start of the next reply.
  total = std::min(total, pending_.size());
  std::string reply = pending_.substr(0, total);
  pending_.erase(0, total);
  return reply;
}

std::string maskDate(std::string reply) {
  size_t at = 0;
  while ((at = reply.find("Date: ", at)) != std::string::npos) {
    // Only a match at the start of a line is a Date header; one inside another line is stepped
    // over by its 6 characters.
    if (at != 0 && reply[at - 1] != '\n') {
      at += 6;
      continue;
    }
    size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) break;
    // For "Date: Mon\r\n" at offset 0, the 3 characters from offset 6 become "X". The scan then
    // resumes 7 further on, just past "Date: X".
    reply.replace(at + 6, end - at - 6, 1, 'X');
    at += 7;
  }
  return reply;
}

DescriptorsWithheld::DescriptorsWithheld(int pid) : pid_(pid) {
  rlimit limit{};
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
  current_ = limit.rlim_cur;
  limit.rlim_cur = 0;
  withheld_ = ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

void DescriptorsWithheld::restore() {
  if (!withheld_) return;
  rlimit limit{};
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
  limit.rlim_cur = current_;
  withheld_ = ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0;
}

}  // namespace encore::testing_support
