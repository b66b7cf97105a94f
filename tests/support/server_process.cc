#include "support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace encore::testing_support {
namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

pid_t spawn(const std::string& binary, const std::string& directory, const std::map<std::string, std::string>& environment,
            const std::string& stdoutPath, const std::string& stderrPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: no test framework state may run here, only exec.
  if (chdir(directory.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

std::string defaultBinary(const std::string& binary) { return binary.empty() ? ENCORE_BINARY : binary; }

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "encore-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything removable again (tests may take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::writeFile(const std::string& relative, std::string_view content) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempDir::makeDirectory(const std::string& relative) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

std::string encoreBinary() { return ENCORE_BINARY; }

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

ServerProcess::ServerProcess(const std::string& workingDirectory, std::map<std::string, std::string> environment,
                             const std::string& binary)
    : directory_(workingDirectory) {
  static int counter = 0;
  std::string stem = (std::filesystem::temp_directory_path() /
                      ("encore-server-" + std::to_string(getpid()) + "-" + std::to_string(++counter)))
                         .string();
  stdoutPath_ = stem + ".out";
  stderrPath_ = stem + ".err";
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freeLoopbackPort();
    environment["PORT"] = std::to_string(port_);
    pid_t pid = spawn(defaultBinary(binary), directory_, environment, stdoutPath_, stderrPath_);
    for (int wait = 0; wait < 200; ++wait) {
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        pid_ = pid;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken meanwhile?
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("server did not start: " + readWholeFile(stderrPath_));
}

ServerProcess::~ServerProcess() {
  stop();
  std::remove(stdoutPath_.c_str());
  std::remove(stderrPath_.c_str());
}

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

std::string ServerProcess::waitForOutputLines(size_t lines, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string output = standardOutput();
    size_t count = 0;
    for (char c : output) count += c == '\n';
    if (count >= lines || std::chrono::steady_clock::now() > deadline) return output;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServerProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string error = standardError();
    if (error.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServerProcess::exchange(std::string_view request, std::chrono::milliseconds timeout) const {
  Client client(port_);
  client.send(request);
  return client.readToClose(timeout);
}

ProcessResult runToExit(const std::string& workingDirectory, std::map<std::string, std::string> environment,
                        std::chrono::milliseconds timeout, const std::string& binary) {
  TempDir logs;
  std::string out = logs.path() + "/out", err = logs.path() + "/err";
  pid_t pid = spawn(defaultBinary(binary), workingDirectory, environment, out, err);
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Output = readWholeFile(out);
  result.Error = readWholeFile(err);
  return result;
}

Client::Client(int port) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdownSend() const { ::shutdown(fd_, SHUT_WR); }

bool Client::fillSome(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string Client::readBytes(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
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
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool Client::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fillSome(left);
  }
  return true;
}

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
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int status = std::atoi(head.c_str() + 9);
  size_t total = headEnd;
  bool noBody = headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!noBody) {
    size_t length = lower.find("\r\ncontent-length: ");
    if (length != std::string::npos) {
      total += std::strtoull(head.c_str() + length + 18, nullptr, 10);
      while (pending_.size() < total && more()) {
      }
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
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
  total = std::min(total, pending_.size());
  std::string reply = pending_.substr(0, total);
  pending_.erase(0, total);
  return reply;
}

std::string maskDate(std::string reply) {
  size_t at = 0;
  while ((at = reply.find("Date: ", at)) != std::string::npos) {
    if (at != 0 && reply[at - 1] != '\n') {
      at += 6;
      continue;
    }
    size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) break;
    reply.replace(at + 6, end - at - 6, "X");
    at += 7;
  }
  return reply;
}

}  // namespace encore::testing_support
