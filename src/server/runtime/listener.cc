#include "server/runtime/listener.h"
#include "server/runtime/listener_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <fstream>

#include <memory>
#include <system_error>
#include <thread>

#include "common/app_log.h"
#include "common/unique_fd.h"
#include "server/runtime/cpu_budget.h"
#include "server/runtime/serving_loop.h"
#include "server/runtime/socket_text.h"

namespace encore {
namespace {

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

// What every failure to listen on `address` starts with: "listen tcp :80: ".
std::string listenPrefix(const std::string& address, const std::string& host) {
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "listen tcp " + shownHost + address + ": ";
}

// The socket, listening; released to the caller only then.
Result<int> listenOn(UniqueFd fd, int backlog) {
  if (::listen(fd.get(), backlog) != 0) {
    const int error = errno;
    return fail(systemErrorText("listen", error), error);
  }
  return fd.release();
}

// Binds a listening socket on the first address `host` names.
Result<int> openHostListeningSocket(const std::string& host, uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int failure = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failure != 0) {
    return fail("lookup " + host + ": " + gai_strerror(failure));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(systemErrorText("socket", errno), errno);
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    const int error = errno;
    return fail(systemErrorText("bind", error), error);
  }
  return listenOn(std::move(fd), backlog);
}

// Binds a listening socket on all addresses; IPv6 with IPv4 mapped where
// the system has it, else IPv4.
Result<int> openListeningSocket(uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const bool dualStack = static_cast<bool>(fd);
  if (!dualStack) fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(systemErrorText("socket", errno), errno);
  int on = 1, off = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (dualStack) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    const int error = errno;
    return fail(systemErrorText("bind", error), error);
  }
  return listenOn(std::move(fd), backlog);
}

uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The address the socket is bound to, e.g. "[::]:8080" for the wildcard.
std::string localAddressText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return formatSocketAddress(&address);
}

}  // namespace

Result<uint16_t> parseListenAddress(const std::string& address, const std::string& bindHost) {
  const std::string prefix = listenPrefix(address, bindHost);
  // ":" + port: every local address. A host part would be dropped, and the
  // service would listen somewhere other than where the operator asked.
  if (address.empty() || address.front() != ':' || address.find(':', 1) != std::string::npos) {
    return fail(prefix + "only a port is accepted, not a host or address");
  }
  auto port = parsePort(address.substr(1));
  if (!port) return fail(prefix + port.error().Message);
  return *port;
}

int readListenBacklog(const std::string& path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value) || value <= 0) return 128;
  // The kernel caps the backlog at 65535 anyway.
  return static_cast<int>(std::min<long>(value, 65535));
}

Result<void> serveConnections(const std::string& address, std::shared_ptr<ProtocolFactory> protocol,
                              const ListenerSettings& settings) {
  const std::string prefix = listenPrefix(address, settings.BindHost);
  auto port = parseListenAddress(address, settings.BindHost);
  if (!port) return fail(port.error());
  const int backlog = readListenBacklog(settings.BacklogFile);
  auto listening = settings.BindHost.empty() ? openListeningSocket(*port, backlog)
                                             : openHostListeningSocket(settings.BindHost, *port, backlog);
  if (!listening) return fail(prefix + listening.error().Message, listening.error().SystemCode);
  // Closed on the way out until the loops take it over for good.
  UniqueFd listeningFd(*listening);
  const int fd = listeningFd.get();
  if (settings.OnListening) settings.OnListening(boundPort(fd));

  // The loops and their connections live as long as the process: a
  // permanent accept failure ends serving (and the process), not them.
  unsigned loops = settings.Loops != 0 ? settings.Loops : automaticLoopCount("/", affinityCpuCount());
  ConnectionLimits limits = settings.Limits;
  // A client that never finishes its handshake must not hold a connection
  // for good, whatever the other limits are.
  if (settings.Tls != nullptr && !limits.HandshakeTimeout) limits.HandshakeTimeout = kDefaultHandshakeTimeout;
  auto created = ServingShared::create(fd, "accept tcp " + localAddressText(fd) + ": ", std::move(protocol),
                                       std::move(limits), loops, settings.Balance);
  if (!created) return fail(created.error());
  ServingShared& shared = **created;
  (void)listeningFd.release();  // the loops' for the life of the process
  shared.Counted = settings.Counted;
  shared.MaxConnections = settings.MaxConnections;
  shared.Heads.setLimit(settings.HeadBudget);
  shared.UseIoRing = settings.UseIoRing;
  shared.PollBeforeSleep = settings.PollBeforeSleep;
  shared.Tls = settings.Tls;
  for (unsigned i = 0; i < loops; ++i) {
    try {
      std::thread(runServingLoop, std::ref(shared), i).detach();
    } catch (const std::system_error& failure) {
      if (i == 0) return fail(std::string("cannot start an event loop: ") + failure.what());
      appLog(std::string("http: cannot start an event loop: ") + failure.what());
      shared.giveUpLoops(loops - i);
      break;
    }
  }
  return shared.serveUntilEnd(settings.StopFd, settings.Drain, settings.TakeStop);
}

}  // namespace encore
