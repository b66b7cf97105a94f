#include "server/listener/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/app_log.h"
#include "common/duration_text.h"
#include "server/listener/event_loop.h"
#include "server/listener/loop_connection.h"
#include "server/listener/socket_text.h"

namespace encore {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// TCP keep-alive probes: after 15 s of silence, every 15 s, at most 9.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Connections taken per wake-up of a loop, so that a flood of new
// connections does not starve the requests of those already open.
constexpr int kAcceptBatch = 64;

void tuneConnection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

Result<uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
    if (value > 65535) return fail("invalid port " + text);
    return static_cast<uint16_t>(value);
  }
  // A service name such as "http".
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return fail("unknown port");
}

// Binds a listening socket on all addresses; IPv6 with IPv4 mapped where
// the system has it, else IPv4.
Result<int> openListeningSocket(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool dualStack = fd >= 0;
  if (!dualStack) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(systemErrorText("socket", errno), errno);
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (dualStack) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    int error = errno;
    ::close(fd);
    return fail(systemErrorText("bind", error), error);
  }
  if (::listen(fd, backlog) != 0) {
    int error = errno;
    ::close(fd);
    return fail(systemErrorText("listen", error), error);
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string localAddressText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  if (address.ss_family == AF_INET6) {
    // The wildcard as the network layer names it, e.g. "[::]:8080".
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return formatSocketAddress(&address);
}

// What the loops share: the listening socket, and the first permanent
// accept failure, which ends serving.
struct SharedListener {
  SharedListener(int fd, std::string acceptPrefix, RequestHandler& handler, ConnectionLimits limits)
      : Fd(fd), AcceptPrefix(std::move(acceptPrefix)), Handler(handler), Limits(std::move(limits)) {}
  int Fd;
  std::string AcceptPrefix;  // "accept tcp [::]:8080: "
  RequestHandler& Handler;
  ConnectionLimits Limits;
  std::mutex Mutex;
  std::condition_variable Ended;
  std::optional<Error> Failure;

  void reportFailure(Error error) {
    std::lock_guard lock(Mutex);
    if (!Failure) Failure = std::move(error);
    Ended.notify_all();
  }
};

// The listening socket as one loop sees it: accepts while connections are
// waiting, and backs off after a temporary failure (too many open files,
// say) without blocking the loop: the socket leaves the loop's epoll set
// until the delay is over.
class Acceptor final : public EventLoop::Watcher {
 public:
  Acceptor(SharedListener& shared, EventLoop& loop) : shared_(shared), loop_(loop) {}

  Result<void> watch() { return loop_.watch(shared_.Fd, EPOLLIN | EPOLLEXCLUSIVE, *this); }

  void onEvents(uint32_t) override {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      int connection = ::accept4(shared_.Fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // another loop was quicker
        if (isTemporaryAcceptError(error)) {
          backOff(shared_.AcceptPrefix + systemErrorText("accept4", error));
          return;
        }
        shared_.reportFailure(Error{shared_.AcceptPrefix + systemErrorText("accept4", error), error});
        loop_.unwatch(shared_.Fd);
        return;
      }
      delay_ = std::chrono::milliseconds{0};
      tuneConnection(connection);
      LoopConnection::start(connection, formatSocketAddress(&peer), loop_, shared_.Handler, shared_.Limits);
    }
  }

  void onTimer() override {
    if (auto watching = watch(); !watching) {
      shared_.reportFailure(watching.error());
    }
  }

 private:
  void backOff(const std::string& failure) {
    delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
    appLog("http: Accept error: " + failure + "; retrying in " +
           formatLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(delay_).count()));
    loop_.unwatch(shared_.Fd);
    loop_.setTimer(*this, loop_.now() + delay_);
  }

  SharedListener& shared_;
  EventLoop& loop_;
  std::chrono::milliseconds delay_{0};
};

void runLoop(SharedListener& shared) {
  EventLoop loop;
  Acceptor acceptor(shared, loop);
  if (auto opened = loop.open(); !opened) {
    shared.reportFailure(opened.error());
    return;
  }
  if (auto watching = acceptor.watch(); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  loop.run();
}

}  // namespace

int readListenBacklog(const std::string& path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value) || value <= 0) return 128;
  // The kernel caps the backlog at 65535 anyway.
  return static_cast<int>(std::min<long>(value, 65535));
}

bool isTemporaryAcceptError(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    // Pending network errors that accept(2) reports for the new socket.
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

Result<void> listenAndServe(const std::string& address, RequestHandler& handler, const ListenerSettings& settings) {
  const std::string prefix = "listen tcp " + address + ": ";
  // ":" + port: every local address. A host part would be dropped, and the
  // service would listen somewhere other than where the operator asked.
  if (address.empty() || address.front() != ':' || address.find(':', 1) != std::string::npos) {
    return fail(prefix + "only a port is accepted, not a host or address");
  }
  auto port = parsePort(address.substr(1));
  if (!port) return fail(prefix + port.error().Message);
  auto listening = openListeningSocket(*port, readListenBacklog(settings.BacklogFile));
  if (!listening) return fail(prefix + listening.error().Message, listening.error().SystemCode);
  const int fd = *listening;
  if (settings.OnListening) settings.OnListening(boundPort(fd));

  // The loops and their connections live as long as the process: a
  // permanent accept failure ends serving (and the process), not them.
  auto& shared = *new SharedListener(fd, "accept tcp " + localAddressText(fd) + ": ", handler, settings.Limits);
  unsigned loops = settings.Loops != 0 ? settings.Loops : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < loops; ++i) {
    try {
      std::thread(runLoop, std::ref(shared)).detach();
    } catch (const std::system_error& failure) {
      if (i == 0) return fail(std::string("cannot start an event loop: ") + failure.what());
      appLog(std::string("http: cannot start an event loop: ") + failure.what());
      break;
    }
  }
  std::unique_lock lock(shared.Mutex);
  shared.Ended.wait(lock, [&] { return shared.Failure.has_value(); });
  return fail(*shared.Failure);
}

}  // namespace encore
