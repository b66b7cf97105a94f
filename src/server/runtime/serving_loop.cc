#include "server/runtime/serving_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_log.h"
#include "common/duration_text.h"
#include "common/service_counters.h"
#include "common/unique_fd.h"
#include "server/runtime/event_loop.h"
#include "server/runtime/loop_balance.h"
#include "server/runtime/loop_connection.h"
#include "server/runtime/socket_text.h"

namespace encore {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// How long requests cut off at a drain's end get to unwind: their handlers
// see failed reads and writes at once, so this is only a bound.
constexpr std::chrono::milliseconds kCutOffGrace{1000};

// TCP keep-alive probes: after 15 s of silence, every 15 s, at most 9.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Below this many operations (about five replies with their two log lines
// each) a round's plain system calls cost no more than one io_uring_enter
// on a machine where system calls are cheap, and never much more where
// they are dear; measured with one to a thousand clients of /health. On a
// machine of 15 CPUs with 15 loops (bench/load/ab.sh, 64 clients), a
// threshold of 2 cost 8 % more CPU per request than 16 (8.09 against 7.50
// µs); 64 and 256 came within the noise of 16 (3 %) with 1, 64 and 1,000.
constexpr size_t kSmallestRingBatch = 16;

// Connections taken per wake-up of a loop, so that a flood of new
// connections does not starve the requests of those already open.
constexpr int kAcceptBatch = 64;

// Whether an accept(2) failure is worth retrying after a pause.
bool isTemporaryAcceptError(int error) {
  switch (error) {
    // clang-format off
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    // Pending network errors that accept(2) reports for the new socket.
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EAGAIN:
      // clang-format on
      return true;
    default: return false;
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

void signalEvent(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// A connection on its way to the loop that will serve it: from the loop
// that accepted it, or from a loop it rested on (see loop_balance.h). One
// message is one write of fewer than PIPE_BUF bytes, so messages on a
// loop's hand-off pipe never interleave.
struct Handoff {
  LoopConnection* Moving;  // a connection that moves from another loop, or
  int Fd;                  // a new one's socket and its peer's address,
  char Peer[64];           // NUL-terminated ("[<IPv6>]:65535" at most)
};

Handoff accepted(int fd, std::string_view peer) {
  Handoff handoff{};
  handoff.Fd = fd;
  peer = peer.substr(0, sizeof handoff.Peer - 1);
  std::copy(peer.begin(), peer.end(), handoff.Peer);
  return handoff;
}

// Hands `handoff` to loop `target`, counted in as its; false when its pipe
// is full.
bool handOver(ServingShared& shared, unsigned target, const Handoff& handoff) {
  ServingShared::LoopSlot& slot = shared.slot(target);
  if (handoff.Moving != nullptr) slot.HandoffSync.fetch_add(1, std::memory_order_release);
  slot.OpenConnections.fetch_add(1, std::memory_order_relaxed);
  if (::write(slot.HandoffWrite, &handoff, sizeof handoff) == sizeof handoff) return true;
  slot.OpenConnections.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// The listening socket as one loop sees it: accepts while connections are
// waiting, and backs off after a temporary failure (too many open files,
// say) without blocking the loop: the socket leaves the loop's epoll set
// until the delay is over.
//
// Whichever loop the kernel wakes accepts, but the connection goes to the
// loop with the fewest open connections: a burst of new connections would
// otherwise land on the one loop that happened to be awake, and keep-alive
// clients stay where they land.
class Acceptor final : public EventLoop::Watcher {
 public:
  Acceptor(ServingShared& shared, unsigned index, EventLoop& loop, LoopConnections& connections)
      : shared_(shared), index_(index), loop_(loop), connections_(connections) {}

  Result<void> watch() { return loop_.watch(shared_.ListenFd, EPOLLIN | EPOLLEXCLUSIVE, *this); }

  // Accepts no more connections.
  void stop() {
    stopped_ = true;
    loop_.cancelTimer(*this);
    loop_.unwatch(shared_.ListenFd);
  }

  void onEvents(uint32_t) override {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      if (stopped_) return;
      const int fd =
          ::accept4(shared_.ListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // another loop was quicker
        if (shared_.Counted) countEvent(ServiceEvent::AcceptError);
        countIfDescriptorShortage(error);  // on either port: the process is short of them
        if (isTemporaryAcceptError(error)) {
          backOff(shared_.AcceptPrefix + systemErrorText("accept4", error));
          return;
        }
        // Once serving stops, the socket is shut and accepting fails: no news.
        if (!shared_.Stopping) {
          shared_.reportFailure(Error{shared_.AcceptPrefix + systemErrorText("accept4", error), error});
        }
        loop_.unwatch(shared_.ListenFd);
        return;
      }
      delay_ = std::chrono::milliseconds{0};
      if (shared_.MaxConnections != 0 && shared_.openConnections() >= shared_.MaxConnections) {
        ::close(fd);  // full: the client sees its connection end at once
        continue;
      }
      tuneConnection(fd);
      std::string peerText = formatSocketAddress(&peer);
      const unsigned target = loopWithFewestConnections();
      // The pipe may be full: that loop has plenty to do already.
      if (target != index_ && handOver(shared_, target, accepted(fd, peerText))) continue;
      shared_.slot(index_).OpenConnections.fetch_add(1, std::memory_order_relaxed);
      LoopConnection::start(fd, std::move(peerText), loop_, *shared_.Protocol, shared_.Limits, connections_,
                            shared_.Tls);
    }
  }

  void onTimer() override {
    if (stopped_) return;
    if (auto watching = watch(); !watching) {
      shared_.reportFailure(watching.error());
    }
  }

 private:
  // This loop unless another has fewer connections open.
  unsigned loopWithFewestConnections() {
    unsigned best = index_;
    unsigned fewest = shared_.slot(index_).OpenConnections.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < shared_.loops(); ++i) {
      if (!shared_.slot(i).Running.load(std::memory_order_acquire)) continue;
      unsigned open = shared_.slot(i).OpenConnections.load(std::memory_order_relaxed);
      if (open < fewest) {
        best = i;
        fewest = open;
      }
    }
    return best;
  }

  void backOff(const std::string& failure) {
    delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
    appLog("http: Accept error: " + failure + "; retrying in " +
           formatLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(delay_).count()));
    loop_.unwatch(shared_.ListenFd);
    loop_.setTimer(*this, loop_.now() + delay_);
  }

  ServingShared& shared_;
  const unsigned index_;
  EventLoop& loop_;
  LoopConnections& connections_;
  std::chrono::milliseconds delay_{0};
  bool stopped_ = false;
};

// The receiving end of a loop's hand-off pipe: starts serving the
// connections other loops accepted for it, or closes them once draining.
class HandoffInbox final : public EventLoop::Watcher {
 public:
  HandoffInbox(ServingShared& shared, unsigned index, EventLoop& loop, LoopConnections& connections)
      : shared_(shared), slot_(shared.slot(index)), loop_(loop), connections_(connections) {}

  void onEvents(uint32_t) override {
    Handoff received[16];
    for (;;) {
      ssize_t got = ::read(slot_.HandoffRead, received, sizeof received);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(Handoff); ++i) {
        if (connections_.draining() && received[i].Moving == nullptr) {
          UniqueFd refused(received[i].Fd);  // closed here
          slot_.OpenConnections.fetch_sub(1, std::memory_order_relaxed);
          continue;
        }
        if (received[i].Moving != nullptr) {
          (void)slot_.HandoffSync.load(std::memory_order_acquire);
          received[i].Moving->arrive(loop_, connections_);
          continue;
        }
        LoopConnection::start(received[i].Fd, received[i].Peer, loop_, *shared_.Protocol, shared_.Limits, connections_,
                              shared_.Tls);
      }
      if (static_cast<size_t>(got) < sizeof received) return;
    }
  }

 private:
  ServingShared& shared_;
  ServingShared::LoopSlot& slot_;
  EventLoop& loop_;
  LoopConnections& connections_;
};

// An order from the decider, as one word: the loop to hand connections to,
// and how many at most.
uint64_t packOrder(const LoopMove& move) { return (uint64_t{move.Target} << 32) | std::max(move.Connections, 1u); }
struct LoopOrder {
  unsigned Target = 0;
  unsigned Connections = 0;
};
LoopOrder unpackOrder(uint64_t word) {
  return {static_cast<unsigned>(word >> 32), static_cast<unsigned>(word & 0xffffffffu)};
}

// Weighs the loop's load window by window and publishes it to the decider
// (ServingShared::balanceLoops), and carries out the decider's orders:
// hands resting connections to the loop it names.
class Rebalancer {
 public:
  Rebalancer(ServingShared& shared, unsigned index, LoopConnections& connections, EventLoop& loop)
      : shared_(shared), index_(index), connections_(connections), loop_(loop), meter_(kWindow) {}

  void onRound(LoopTime woke, LoopTime done) {
    if (!shared_.balancing()) return;
    // Balancing only spreads the load: a round without the memory for its
    // plan or its moves leaves the connections where they are.
    try {
      if (const std::optional<LoopLoad> load = meter_.round(woke, done)) {
        publish(load);
        if (shared_.loops() > 1) shared_.balanceLoops(done);
      }
      ServingShared::LoopSlot& own = shared_.slot(index_);
      if (own.Order.load(std::memory_order_relaxed) != 0) carryOut(unpackOrder(own.Order.exchange(0)));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  // Long enough to hold many rounds of a busy loop, short enough that a
  // change of load is followed within a fraction of a second.
  static constexpr LoopClock::duration kWindow = std::chrono::milliseconds(20);

  static unsigned toPermille(double share) { return static_cast<unsigned>(std::lround(share * 1000)); }

  void carryOut(LoopOrder order) {
    if (order.Target == index_ || order.Target >= shared_.loops() || connections_.draining() || shared_.Stopping) {
      return;
    }
    ServingShared::LoopSlot& own = shared_.slot(index_);
    for (LoopConnection* leaving : connections_.takeMovable(order.Connections)) {
      Handoff handoff{};
      handoff.Moving = leaving;
      if (handOver(shared_, order.Target, handoff)) {
        if (shared_.Counted) countEvent(ServiceEvent::LoopMove);
        continue;
      }
      // The target's pipe is full: the connection stays here after all.
      own.OpenConnections.fetch_add(1, std::memory_order_relaxed);
      leaving->arrive(loop_, connections_);
    }
    publish(std::nullopt);  // it may have given away its last connection
  }

  // Publishes a window's load. A loop left with no connection may sleep for
  // long: it says so at once, rather than with a window as long as its
  // sleep when it next wakes.
  void publish(const std::optional<LoopLoad>& load) {
    ServingShared::LoopSlot& own = shared_.slot(index_);
    const bool empty = own.OpenConnections.load(std::memory_order_relaxed) == 0;
    if (!load && !empty) return;
    own.BusyPermille.store(empty ? 0 : toPermille(load->Busy), std::memory_order_relaxed);
    own.WakeupsPerSecond.store(empty ? 0 : static_cast<unsigned>(load->WakeupsPerSecond), std::memory_order_relaxed);
  }

  ServingShared& shared_;
  const unsigned index_;
  LoopConnections& connections_;
  EventLoop& loop_;
  LoadMeter meter_;
};

// Wakes a loop from another thread to make it drain: it accepts no more,
// closes its waiting connections, and reports once its last request in
// flight has finished. A second wake-up comes at the drain's end: the loop
// cuts off the requests still in flight, which then finish at once.
class DrainWaker final : public EventLoop::Watcher {
 public:
  DrainWaker(ServingShared& shared, int fd, EventLoop& loop, Acceptor& acceptor, LoopConnections& connections)
      : shared_(shared), fd_(fd), loop_(loop), acceptor_(acceptor), connections_(connections) {}

  void onEvents(uint32_t) override {
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);  // level-triggered: take the wake-ups
    for (; count > 0; --count) {
      if (!draining_) {
        draining_ = true;
        acceptor_.stop();
        // Reported once the round has written the last requests' log
        // lines: the process may end as soon as every loop has reported.
        connections_.drain([this] { loop_.afterRound([this] { shared_.reportDrained(); }); });
      } else {
        connections_.cutOff();
      }
    }
  }

 private:
  ServingShared& shared_;
  int fd_;
  EventLoop& loop_;
  Acceptor& acceptor_;
  LoopConnections& connections_;
  bool draining_ = false;
};

}  // namespace

ServingShared::ServingShared(int fd, std::string acceptPrefix, std::shared_ptr<ProtocolFactory> protocol,
                             ConnectionLimits limits, unsigned loops, const LoopBalance& balance)
    : ListenFd(fd),
      AcceptPrefix(std::move(acceptPrefix)),
      Protocol(std::move(protocol)),
      Limits(std::move(limits)),
      balancer_(balance, loops),
      views_(loops),
      loops_(loops),
      slots_(std::make_unique<LoopSlot[]>(loops)) {}

ServingShared::~ServingShared() {
  for (int fd : {failureEvent_, drainedEvent_}) {
    if (fd >= 0) ::close(fd);
  }
  for (unsigned i = 0; i < loops_; ++i) {
    for (int fd : {slots_[i].Waker, slots_[i].HandoffRead, slots_[i].HandoffWrite}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

Result<ServingShared*> ServingShared::create(int fd, std::string acceptPrefix,
                                             std::shared_ptr<ProtocolFactory> protocol, ConnectionLimits limits,
                                             unsigned loops, const LoopBalance& balance) {
  // Until it is released below, a failure closes whatever it has opened.
  auto shared = std::unique_ptr<ServingShared>(
      new ServingShared(fd, std::move(acceptPrefix), std::move(protocol), std::move(limits), loops, balance));
  shared->failureEvent_ = ::eventfd(0, EFD_CLOEXEC);
  shared->drainedEvent_ = ::eventfd(0, EFD_CLOEXEC);
  if (shared->failureEvent_ < 0 || shared->drainedEvent_ < 0) return fail(systemErrorText("eventfd", errno), errno);
  for (unsigned i = 0; i < loops; ++i) {
    LoopSlot& slot = shared->slots_[i];
    slot.Waker = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slot.Waker < 0) return fail(systemErrorText("eventfd", errno), errno);
    int handoff[2];
    if (::pipe2(handoff, O_CLOEXEC | O_NONBLOCK) != 0) return fail(systemErrorText("pipe2", errno), errno);
    slot.HandoffRead = handoff[0];
    slot.HandoffWrite = handoff[1];
  }
  // Shared by loops that live as long as the process.
  return shared.release();
}

unsigned ServingShared::openConnections() const {
  unsigned open = 0;
  for (unsigned i = 0; i < loops_; ++i) open += slots_[i].OpenConnections.load(std::memory_order_relaxed);
  return open;
}

void ServingShared::balanceLoops(LoopTime now) {
  std::unique_lock lock(balancerMutex_, std::try_to_lock);
  if (!lock.owns_lock() || !balancer_.due(now)) return;  // another loop decides, or did just now
  for (unsigned i = 0; i < loops_; ++i) {
    LoopSlot& slot = slots_[i];
    views_[i].Running = slot.Running.load(std::memory_order_acquire);
    views_[i].Busy = slot.BusyPermille.load(std::memory_order_relaxed) / 1000.0;
    views_[i].WakeupsPerSecond = slot.WakeupsPerSecond.load(std::memory_order_relaxed);
    views_[i].Connections = slot.OpenConnections.load(std::memory_order_relaxed);
  }
  for (const LoopMove& move : balancer_.plan(now, views_)) {
    slots_[move.Giver].Order.store(packOrder(move), std::memory_order_relaxed);
  }
}

void ServingShared::reportFailure(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    failure_ = std::move(error);
  }
  signalEvent(failureEvent_);
}

void ServingShared::reportDrained() { signalEvent(drainedEvent_); }

void ServingShared::giveUpLoops(unsigned count) {
  uint64_t value = count;
  (void)!::write(drainedEvent_, &value, sizeof value);
}

Result<void> ServingShared::serveUntilEnd(int stopFd, std::chrono::seconds drain,
                                          const std::function<void()>& takeStop) {
  pollfd waits[2] = {{failureEvent_, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(waits, stopFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if ((waits[0].revents & POLLIN) != 0) {
      std::lock_guard lock(mutex_);
      return fail(*failure_);
    }
    if (ready > 0) break;
  }

  /* stop */
  Stopping = true;
  if (drain.count() == 0) return {};
  // From here on a second stop request ends the drain at once.
  if (takeStop) takeStop();
  // No new connection: the socket stops listening, and every loop stops
  // watching it and closes its waiting connections.
  ::shutdown(ListenFd, SHUT_RD);
  for (unsigned i = 0; i < loops_; ++i) signalEvent(slots_[i].Waker);
  uint64_t drained = 0;
  const auto waitForLoops = [&](std::chrono::steady_clock::time_point deadline) {
    while (drained < loops_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd draining[2] = {{drainedEvent_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int ready = ::poll(draining, takeStop ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return true;
      if ((draining[1].revents & POLLIN) != 0) return false;  // asked again: stop now
      uint64_t count = 0;
      if (::read(drainedEvent_, &count, sizeof count) == sizeof count) drained += count;
    }
    return true;
  };
  if (!waitForLoops(std::chrono::steady_clock::now() + drain)) return {};
  if (drained == loops_) return {};
  // Time is up: the requests still in flight are cut off, and get a moment
  // to unwind, so that each still writes its access-log lines.
  for (unsigned i = 0; i < loops_; ++i) signalEvent(slots_[i].Waker);
  waitForLoops(std::chrono::steady_clock::now() + kCutOffGrace);
  return {};
}

// Everything one loop owns.
struct LoopState {
  LoopState(ServingShared& shared, unsigned index)
      : loop([] { return LoopClock::now(); }, EventLoop::Options{.UseRing = shared.UseIoRing,
                                                                 .SmallestRingBatch = kSmallestRingBatch,
                                                                 .PollBeforeSleep = shared.PollBeforeSleep,
                                                                 .Counted = shared.Counted}),
        connections(&shared.slot(index).OpenConnections, shared.Counted, &shared.Heads),
        acceptor(shared, index, loop, connections),
        inbox(shared, index, loop, connections),
        waker(shared, shared.slot(index).Waker, loop, acceptor, connections),
        rebalancer(shared, index, connections, loop) {}

  EventLoop loop;
  LoopConnections connections;
  Acceptor acceptor;
  HandoffInbox inbox;
  DrainWaker waker;
  Rebalancer rebalancer;
};

void runServingLoop(ServingShared& shared, unsigned index) {
  ServingShared::LoopSlot& slot = shared.slot(index);
  // On the heap and named in the shared slot rather than in this frame:
  // while a task runs, the thread's stack pointer is on the task's stack,
  // and a leak checker that scans only that stack would miss this frame.
  std::unique_ptr<LoopState> state;
  try {
    state = std::make_unique<LoopState>(shared, index);
  } catch (const std::bad_alloc&) {
    // As a loop whose thread could not start: the others serve without it.
    try {
      appLog("http: cannot start an event loop: out of memory");
    } catch (const std::bad_alloc&) {
    }
    shared.giveUpLoops(1);
    return;
  }
  slot.State = state.get();
  EventLoop& loop = state->loop;
  Acceptor& acceptor = state->acceptor;
  HandoffInbox& inbox = state->inbox;
  DrainWaker& waker = state->waker;
  if (auto opened = loop.open(); !opened) {
    shared.reportFailure(opened.error());
    return;
  }
  if (auto watching = acceptor.watch(); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  if (auto watching = loop.watch(slot.Waker, EPOLLIN, waker); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  if (auto watching = loop.watch(slot.HandoffRead, EPOLLIN, inbox); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  loop.onRoundEnd([&state](LoopTime woke, LoopTime done) { state->rebalancer.onRound(woke, done); });
  slot.Running.store(true, std::memory_order_release);
  loop.run();
}

}  // namespace encore
