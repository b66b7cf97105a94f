#include "server/listener/serving_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/app_log.h"
#include "common/duration_text.h"
#include "server/listener/event_loop.h"
#include "server/listener/listener.h"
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

void signalEvent(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The listening socket as one loop sees it: accepts while connections are
// waiting, and backs off after a temporary failure (too many open files,
// say) without blocking the loop: the socket leaves the loop's epoll set
// until the delay is over.
class Acceptor final : public EventLoop::Watcher {
 public:
  Acceptor(ServingShared& shared, EventLoop& loop, LoopConnections& connections)
      : shared_(shared), loop_(loop), connections_(connections) {}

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
      int connection = ::accept4(shared_.ListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // another loop was quicker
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
      tuneConnection(connection);
      LoopConnection::start(connection, formatSocketAddress(&peer), loop_, shared_.Handler, shared_.Limits,
                            connections_);
    }
  }

  void onTimer() override {
    if (stopped_) return;
    if (auto watching = watch(); !watching) {
      shared_.reportFailure(watching.error());
    }
  }

 private:
  void backOff(const std::string& failure) {
    delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
    appLog("http: Accept error: " + failure + "; retrying in " +
           formatLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(delay_).count()));
    loop_.unwatch(shared_.ListenFd);
    loop_.setTimer(*this, loop_.now() + delay_);
  }

  ServingShared& shared_;
  EventLoop& loop_;
  LoopConnections& connections_;
  std::chrono::milliseconds delay_{0};
  bool stopped_ = false;
};

// Wakes a loop from another thread to make it drain: it accepts no more,
// closes its waiting connections, and reports once its last request in
// flight has finished.
class DrainWaker final : public EventLoop::Watcher {
 public:
  DrainWaker(ServingShared& shared, int fd, Acceptor& acceptor, LoopConnections& connections)
      : shared_(shared), fd_(fd), acceptor_(acceptor), connections_(connections) {}

  void onEvents(uint32_t) override {
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);  // level-triggered: take the wake-up
    if (draining_) return;
    draining_ = true;
    acceptor_.stop();
    connections_.drain([this] { shared_.reportDrained(); });
  }

 private:
  ServingShared& shared_;
  int fd_;
  Acceptor& acceptor_;
  LoopConnections& connections_;
  bool draining_ = false;
};

}  // namespace

ServingShared::ServingShared(int fd, std::string acceptPrefix, RequestHandler& handler, ConnectionLimits limits)
    : ListenFd(fd), AcceptPrefix(std::move(acceptPrefix)), Handler(handler), Limits(std::move(limits)) {}

Result<ServingShared*> ServingShared::create(int fd, std::string acceptPrefix, RequestHandler& handler,
                                             ConnectionLimits limits, unsigned loops) {
  auto shared = std::unique_ptr<ServingShared>(
      new ServingShared(fd, std::move(acceptPrefix), handler, std::move(limits)));
  shared->loops_ = loops;
  shared->failureEvent_ = ::eventfd(0, EFD_CLOEXEC);
  shared->drainedEvent_ = ::eventfd(0, EFD_CLOEXEC);
  if (shared->failureEvent_ < 0 || shared->drainedEvent_ < 0) return fail(systemErrorText("eventfd", errno), errno);
  for (unsigned i = 0; i < loops; ++i) {
    int waker = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (waker < 0) return fail(systemErrorText("eventfd", errno), errno);
    shared->wakers_.push_back(waker);
  }
  // Shared by loops that live as long as the process.
  return shared.release();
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

Result<void> ServingShared::serveUntilEnd(int stopFd, std::chrono::seconds drain) {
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
  // No new connection: the socket stops listening, and every loop stops
  // watching it and closes its waiting connections.
  ::shutdown(ListenFd, SHUT_RD);
  for (int waker : wakers_) signalEvent(waker);
  const auto deadline = std::chrono::steady_clock::now() + drain;
  uint64_t drained = 0;
  while (drained < loops_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{drainedEvent_, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint64_t count = 0;
    if (::read(drainedEvent_, &count, sizeof count) == sizeof count) drained += count;
  }
  return {};
}

void runServingLoop(ServingShared& shared, unsigned index) {
  EventLoop loop;
  LoopConnections connections;
  Acceptor acceptor(shared, loop, connections);
  DrainWaker waker(shared, shared.wakerOf(index), acceptor, connections);
  if (auto opened = loop.open(); !opened) {
    shared.reportFailure(opened.error());
    return;
  }
  if (auto watching = acceptor.watch(); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  if (auto watching = loop.watch(shared.wakerOf(index), EPOLLIN, waker); !watching) {
    shared.reportFailure(watching.error());
    return;
  }
  loop.run();
}

}  // namespace encore
