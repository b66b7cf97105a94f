// What the runtime's tests of connections share: an event loop on a thread
// of its own serving the server ends of socket pairs, two loops that a
// connection moves between, a protocol that counts its sessions, and the
// client side's reads and writes with deadlines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "server/http1/http_server.h"
#include "server/runtime/loop_connection.h"

namespace encore::testing_support {

// A drain request from the test thread: the loop drains its connections,
// says so on `started`, and stops once they are all gone.
class DrainOnSignal final : public EventLoop::Watcher {
 public:
  DrainOnSignal(EventLoop& loop, LoopConnections& connections, int started)
      : loop_(loop), connections_(connections), started_(started) {}
  void onEvents(uint32_t) override {
    uint64_t count = 0;
    (void)!::read(signal_, &count, sizeof count);
    // The first signal drains; the next one is the drain's end, which cuts
    // off what is still in flight.
    if (!draining_) {
      draining_ = true;
      connections_.drain([this] { loop_.stop(); });
    } else {
      connections_.cutOff();
    }
    const uint64_t one = 1;
    (void)!::write(started_, &one, sizeof one);
  }
  int signal_ = -1;

 private:
  EventLoop& loop_;
  LoopConnections& connections_;
  int started_;
  bool draining_ = false;
};

// One event loop on a thread of its own (its tasks belong to the thread
// that made them, as in the listener), serving the server ends of socket
// pairs; the test holds the client ends.
class LoopUnderTest {
 public:
  LoopUnderTest(bool useRing, RequestHandler& handler, ConnectionLimits limits = {})
      : LoopUnderTest(useRing, httpProtocol(handler), std::move(limits)) {}
  LoopUnderTest(bool useRing, std::shared_ptr<ProtocolFactory> protocol, ConnectionLimits limits = {})
      : protocol_(std::move(protocol)), limits_(std::move(limits)) {
    drainSignal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    drainStarted_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    useRing_ = useRing;
  }
  ~LoopUnderTest() { stop(); }

  // The budget its connections' unfinished heads share; call before run().
  void shareHeads(HeadBudget& heads) { heads_ = &heads; }
  // Serves its connections over TLS; call before run().
  void serveTls(TlsContext& tls) { tls_ = &tls; }
  // Makes their TLS sessions with `maker`; call before run().
  void makeTlsSessionsWith(TlsSessionMaker maker) { makeTlsSession_ = std::move(maker); }
  // Counts its connections in the service counters, as the service's
  // port does; call before run().
  void countConnections() { counted_ = true; }

  // A new connection; `tinySendBuffer` makes the server's sends come back
  // short. Call before run().
  UniqueFd connect(bool tinySendBuffer = false) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ADD_FAILURE() << "socketpair";
    (void)::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    if (tinySendBuffer) {
      int tiny = 1;  // the kernel's minimum
      (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    }
    servers_.push_back(pair[0]);
    return UniqueFd(pair[1]);
  }

  // A new connection over loopback TCP, for what only TCP does (a reset
  // that the peer's close sends); call before run().
  UniqueFd connectOverTcp() {
    UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 1) != 0 ||
        ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "loopback TCP: " << std::strerror(errno);
      return UniqueFd();
    }
    const int server = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (server < 0) ADD_FAILURE() << "accept: " << std::strerror(errno);
    if (server >= 0) servers_.push_back(server);
    return client;
  }

  // Starts the loop with every connection made so far.
  bool run() {
    std::promise<bool> started;
    thread_ = std::thread([&] {
      EventLoop loop([] { return LoopClock::now(); }, {.UseRing = useRing_});
      LoopConnections connections(nullptr, counted_, heads_);
      if (makeTlsSession_) connections.makeTlsSessionsWith(makeTlsSession_);
      DrainOnSignal drainer(loop, connections, drainStarted_.get());
      drainer.signal_ = drainSignal_.get();
      const bool ready = loop.open() && loop.watch(drainSignal_.get(), EPOLLIN, drainer);
      if (ready) {
        for (int fd : servers_) LoopConnection::start(fd, "peer:1", loop, *protocol_, limits_, connections, tls_);
      }
      started.set_value(ready);
      if (ready) loop.run();
    });
    return started.get_future().get();
  }

  // Asks the loop to drain, and waits until it has begun to.
  void drain() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(drainSignal_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    pollfd begun{drainStarted_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&begun, 1, 5000), 1);
  }

  // Ends a drain that has begun: what is still in flight is cut off.
  void cutOff() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(drainSignal_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  // Drains (or, once draining, cuts off) and waits for the loop to end
  // (once every connection is gone).
  void stop() {
    if (!thread_.joinable()) return;
    drain();
    thread_.join();
  }

 private:
  std::shared_ptr<ProtocolFactory> protocol_;
  const ConnectionLimits limits_;  // the connections keep a reference
  bool useRing_ = false;
  HeadBudget* heads_ = nullptr;
  TlsContext* tls_ = nullptr;
  TlsSessionMaker makeTlsSession_;
  bool counted_ = false;
  std::vector<int> servers_;
  UniqueFd drainSignal_;
  UniqueFd drainStarted_;
  std::thread thread_;
};

// Reads until `count` bytes have come, the peer closes or `timeout` passes.
inline std::string readAtLeast(int fd, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string out;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server has closed its end: a read that finds the end of the
// stream within `timeout`, after whatever bytes were still to come.
inline bool closedByServer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
}

inline void sendAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Counts the sessions that another factory's sessions are open.
class CountingProtocol final : public ProtocolFactory {
 public:
  explicit CountingProtocol(std::shared_ptr<ProtocolFactory> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ProtocolSession> open(ByteStream& stream, LoopContext& loop) override {
    opened.fetch_add(1);
    return std::make_unique<Counted>(inner_->open(stream, loop), *this);
  }
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

 private:
  class Counted final : public ProtocolSession {
   public:
    Counted(std::unique_ptr<ProtocolSession> inner, CountingProtocol& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    ~Counted() override { owner_.closed.fetch_add(1); }
    InputBuffer& input() override { return inner_->input(); }
    OutputBuffer& output() override { return inner_->output(); }
    bool wantsInput() const override { return inner_->wantsInput(); }
    void examineInput() override { inner_->examineInput(); }
    SessionState state() const override { return inner_->state(); }
    SessionOutcome serveBuffered(LoopContext& loop) override { return inner_->serveBuffered(loop); }
    void stopAfterCurrentRequest() override { inner_->stopAfterCurrentRequest(); }

   private:
    std::unique_ptr<ProtocolSession> inner_;
    CountingProtocol& owner_;
  };
  std::shared_ptr<ProtocolFactory> inner_;
};

// One loop on a thread of its own, with a wall clock of its own, that runs
// what the test asks on its thread: connections move between two of them
// as the balancer moves them, from one loop's thread to the other's.
class LoopOnThread {
 public:
  LoopOnThread(bool useRing, std::chrono::system_clock::time_point wall) {
    calls_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::promise<void> started;
    thread_ = std::thread([&, useRing, wall] {
      EventLoop loop([] { return LoopClock::now(); }, {.UseRing = useRing, .WallClock = [wall] { return wall; }});
      LoopConnections connections;
      Caller caller(*this);
      loop_ = &loop;
      connections_ = &connections;
      const bool ready = loop.open() && loop.watch(calls_.get(), EPOLLIN, caller);
      EXPECT_TRUE(ready);
      started.set_value();
      if (ready) loop.run();
    });
    started.get_future().get();
  }
  ~LoopOnThread() { stop(); }

  // Runs `call` on the loop's thread, between the events of a round, and
  // returns once it has.
  void onLoop(const std::function<void(EventLoop&, LoopConnections&)>& call) {
    std::promise<void> done;
    {
      std::lock_guard hold(mutex_);
      pending_ = [&] {
        call(*loop_, *connections_);
        done.set_value();
      };
    }
    const uint64_t one = 1;
    EXPECT_EQ(::write(calls_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    done.get_future().get();
  }

  // Closes what waits on the loop and ends it.
  void stop() {
    if (!thread_.joinable()) return;
    onLoop([](EventLoop& loop, LoopConnections& connections) { connections.drain([&loop] { loop.stop(); }); });
    thread_.join();
  }

 private:
  class Caller final : public EventLoop::Watcher {
   public:
    explicit Caller(LoopOnThread& owner) : owner_(owner) {}
    void onEvents(uint32_t) override {
      uint64_t count = 0;
      (void)!::read(owner_.calls_.get(), &count, sizeof count);
      std::function<void()> call;
      {
        std::lock_guard hold(owner_.mutex_);
        call = std::exchange(owner_.pending_, nullptr);
      }
      if (call) call();
    }

   private:
    LoopOnThread& owner_;
  };

  UniqueFd calls_;
  std::mutex mutex_;
  std::function<void()> pending_;
  EventLoop* loop_ = nullptr;
  LoopConnections* connections_ = nullptr;
  std::thread thread_;
};

}  // namespace encore::testing_support
