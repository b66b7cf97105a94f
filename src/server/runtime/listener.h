// The TCP listener: one socket on all local addresses of the port (an IPv6
// socket that also takes IPv4 clients, else IPv4), shared by a small fixed
// number of event loops, one per usable CPU by default. Each loop accepts for
// itself (the socket is in every loop's epoll set with EPOLLEXCLUSIVE, so a
// new connection wakes one loop, not all) and serves its connections with
// the sessions that a protocol factory opens, in tasks (loop_connection.h).
// The number of threads stays the same whatever the number of connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "server/runtime/connection_lifetime.h"
#include "server/runtime/head_budget.h"
#include "server/runtime/loop_balance.h"
#include "server/runtime/protocol_session.h"

namespace encore {

class TlsContext;

struct ListenerSettings {
  // Where the listen backlog is read from; 128 when it cannot be read.
  std::string BacklogFile = "/proc/sys/net/core/somaxconn";
  // Event loops (threads); 0 means as many as the process can keep busy:
  // the CPUs it may run on, cut to its cgroup's CPU quota (cpu_budget.h).
  unsigned Loops = 0;
  // Opt-in time limits of waiting connections; none by default.
  ConnectionLimits Limits;
  // At most this many connections open at once; 0 for no limit. The loop
  // that accepts one beyond it closes it at once.
  unsigned MaxConnections = 0;
  // The bytes that unfinished request heads may hold in all (head_budget.h);
  // 0 for no budget.
  uint64_t HeadBudget = kDefaultHeadBudgetMib << 20;
  // Called once the socket listens, with the port it is bound to (the one
  // the kernel picked for port 0), before any connection is served.
  std::function<void(uint16_t port)> OnListening;
  // When this descriptor turns readable (a signalfd, say), serving ends:
  // at once, or, with a Drain, once the requests in flight have finished
  // or the drain time has passed. -1: serve until a permanent failure.
  int StopFd = -1;
  std::chrono::seconds Drain{0};
  // With a Drain: consumes the first stop request, so that a second one
  // turns StopFd readable again and ends the drain at once. Called as the
  // drain starts, before the socket stops listening.
  std::function<void()> TakeStop;
  // The one local address to listen on ("127.0.0.1", "::1", "localhost");
  // empty for every local address.
  std::string BindHost;
  // Whether connections and accept errors show in the service counters
  // (the service's own port, not a side listener).
  bool Counted = true;
  // Whether the loops batch their reads, sends and closes through io_uring
  // where the kernel offers it (see readUseIoRing).
  bool UseIoRing = true;
  // How long a loop polls before it sleeps (EventLoop::Options).
  LoopClock::duration PollBeforeSleep = LoopClock::duration::zero();
  // When keep-alive connections move between loops (loop_balance.h).
  LoopBalance Balance;
  // With a context, every connection is TLS: each loop runs its handshakes
  // (under Limits.HandshakeTimeout, kDefaultHandshakeTimeout when unset)
  // before its requests. It outlives the listener. Null: clear text.
  TlsContext* Tls = nullptr;
};

// The port that serveConnections would listen on for `address` (":" +
// a decimal port up to 65535 or a TCP service name such as "http"), or the
// error it would fail with, word for word ("listen tcp :x: unknown port"),
// so that a check made before listening says what the start would say.
Result<uint16_t> parseListenAddress(const std::string& address, const std::string& bindHost = "");

// Listens on `address` (":" + port; see BindHost for one local address
// only) and serves until a permanent accept
// failure, which is returned, or until asked to stop (StopFd), which returns
// without an error. A failure to listen is returned at once, with a
// text such as "listen tcp :8080: bind: address already in use". An address
// with a host part ("127.0.0.1:9000") is refused: the service listens on
// every local address, and silently dropping the host would mislead.
Result<void> serveConnections(const std::string& address, std::shared_ptr<ProtocolFactory> protocol,
                              const ListenerSettings& settings = {});

}  // namespace encore
