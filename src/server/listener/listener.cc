#include "server/listener/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/app_log.h"
#include "common/duration_text.h"
#include "server/listener/connection.h"
#include "server/listener/socket_stream.h"

namespace encore {
namespace {

// Connection threads do little but parse, call the router and copy bytes.
constexpr size_t kConnectionStackSize = 512 * 1024;
constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// TCP keep-alive probes: after 15 s of silence, every 15 s, at most 9.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// A connection gives up its thread after this long without a request, so
// that idle keep-alive connections cost a few hundred bytes instead of a
// thread each. A burst of requests stays on one thread.
constexpr std::chrono::milliseconds kIdleAfter{250};

class IdleSet;

// One accepted connection, owned by its thread while it is served and by the
// idle set while it waits for its next request.
struct Connection {
  Connection(int fd, std::string peer, RequestHandler& handler, IdleSet& idle)
      : Stream(fd, std::move(peer)), Handler(handler), Idle(idle) {}
  SocketStream Stream;
  ConnectionState State;
  RequestHandler& Handler;
  IdleSet& Idle;
};

Result<void> startConnectionThread(std::unique_ptr<Connection> connection);

// Idle keep-alive connections, watched by one epoll thread that hands each
// back to a thread of its own when its next request (or its close) arrives.
class IdleSet {
 public:
  Result<void> open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return fail(systemErrorText("epoll_create1", errno), errno);
    try {
      std::thread(&IdleSet::watch, this).detach();
    } catch (const std::system_error& failure) {
      return fail(std::string("cannot start the idle watcher: ") + failure.what());
    }
    return {};
  }

  // Takes the connection, or gives it back when it cannot be watched.
  std::unique_ptr<Connection> park(std::unique_ptr<Connection> connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = connection.get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection->Stream.fd(), &event) != 0) return connection;
    (void)connection.release();  // owned by the epoll set until it wakes
    return nullptr;
  }

 private:
  void watch() {
    epoll_event events[64];
    for (;;) {
      int ready = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < ready; ++i) {
        std::unique_ptr<Connection> connection(static_cast<Connection*>(events[i].data.ptr));
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->Stream.fd(), nullptr);
        auto started = startConnectionThread(std::move(connection));
        if (!started) appLog("http: cannot resume connection: " + started.error().Message);
      }
    }
  }

  int epoll_ = -1;
};

void* runConnection(void* argument) {
  std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
  ConnectionOptions options{kIdleAfter};
  for (;;) {
    if (serveConnection(connection->Stream, connection->Handler, connection->State, options) ==
        ConnectionOutcome::Closed) {
      return nullptr;
    }
    connection = connection->Idle.park(std::move(connection));
    if (connection == nullptr) return nullptr;
    options.IdleAfter = std::chrono::milliseconds{0};  // cannot be parked: wait here
  }
}

void tuneConnection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Serves the connection on a thread of its own; when no thread can be
// started the connection is closed.
Result<void> startConnectionThread(std::unique_ptr<Connection> connection) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, runConnection, connection.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(systemErrorText("pthread_create", error), error);
  (void)connection.release();  // the thread owns it now
  return {};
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
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool dualStack = fd >= 0;
  if (!dualStack) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  size_t colon = address.rfind(':');
  std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  auto port = parsePort(portText);
  if (!port) return fail(prefix + port.error().Message);
  auto listening = openListeningSocket(*port, readListenBacklog(settings.BacklogFile));
  if (!listening) return fail(prefix + listening.error().Message, listening.error().SystemCode);
  const int fd = *listening;
  // Connection threads and the watcher's own thread may outlive this call
  // (a permanent accept failure ends serving, not them), so the idle set
  // lives as long as the process and is never destroyed.
  IdleSet& idle = *new IdleSet;
  if (auto opened = idle.open(); !opened) {
    ::close(fd);
    return opened;
  }
  const std::string acceptPrefix = "accept tcp " + localAddressText(fd) + ": ";

  std::chrono::milliseconds delay{0};
  auto backOff = [&](const std::string& failure) {
    delay = delay.count() == 0 ? kFirstRetryDelay : std::min(delay * 2, kMaxRetryDelay);
    appLog("http: Accept error: " + failure + "; retrying in " +
           formatLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
    std::this_thread::sleep_for(delay);
  };

  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (connection < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (isTemporaryAcceptError(error)) {
        backOff(acceptPrefix + systemErrorText("accept4", error));
        continue;
      }
      ::close(fd);
      return fail(acceptPrefix + systemErrorText("accept4", error), error);
    }
    tuneConnection(connection);
    auto started =
        startConnectionThread(std::make_unique<Connection>(connection, formatSocketAddress(&peer), handler, idle));
    if (!started) {
      backOff("cannot start connection thread: " + started.error().Message);
      continue;
    }
    delay = std::chrono::milliseconds{0};
  }
}

}  // namespace encore
