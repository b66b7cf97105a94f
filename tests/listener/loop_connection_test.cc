// A connection in a real event loop over a socket pair, with and without
// io_uring: a reply that the end of the round cannot send whole waits for
// room in the socket, and a drain lets it go before the connection closes.
#include "server/listener/loop_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "server/http/response_sink.h"

namespace encore {
namespace {

// A 15 KiB reply: small enough to wait for the end of the round, far more
// than a socket with a minimal send buffer takes at once.
class LargeReply : public RequestHandler {
 public:
  void serve(Request&, ResponseSink& reply) override {
    reply.headers().set("Content-Length", "15000");
    (void)reply.write(std::string(15000, 'r'));
  }
};

// Drains the loop's connections when `fd` turns readable, and stops the
// loop once they are all gone.
class DrainOnSignal final : public EventLoop::Watcher {
 public:
  DrainOnSignal(EventLoop& loop, LoopConnections& connections) : loop_(loop), connections_(connections) {}
  void onEvents(uint32_t) override {
    connections_.drain([this] { loop_.stop(); });
  }

 private:
  EventLoop& loop_;
  LoopConnections& connections_;
};

std::string readAtLeast(int fd, size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class LoopConnectionTest : public testing::TestWithParam<bool> {};

TEST_P(LoopConnectionTest, AnUnsentReplyWaitsForRoomAndADrainLetsItGoFirst) {
  if (GetParam() && IoRing::open() == nullptr) GTEST_SKIP() << "no io_uring on this kernel";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd client(pair[1]);
  const int server = pair[0];
  ASSERT_EQ(::fcntl(server, F_SETFL, O_NONBLOCK), 0);
  int tiny = 1;  // the kernel's minimum
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
  UniqueFd drainSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // Everything of the loop lives on its own thread, as in the listener:
  // its tasks belong to the thread that made them.
  LargeReply handler;
  const ConnectionLimits noLimits;  // the connection keeps a reference
  std::promise<bool> started;
  std::thread serving([&] {
    EventLoop loop([] { return LoopClock::now(); }, GetParam());
    LoopConnections connections;
    DrainOnSignal drainer(loop, connections);
    const bool ready = loop.open() && loop.watch(drainSignal.get(), EPOLLIN, drainer);
    if (ready) LoopConnection::start(server, "peer:1", loop, handler, noLimits, connections);
    started.set_value(ready);
    if (ready) loop.run();
  });
  if (!started.get_future().get()) {
    serving.join();
    FAIL() << "the loop did not start";
  }

  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(::send(client.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The reply is cut short at the end of the round: its first bytes arrive.
  // The client reads nothing yet and asks the loop to drain meanwhile.
  pollfd arrived{client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&arrived, 1, 5000), 1);
  const uint64_t one = 1;
  EXPECT_EQ(::write(drainSignal.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string reply = readAtLeast(client.get(), 1);
  const std::string rest = readAtLeast(client.get(), SIZE_MAX);  // up to the close
  // The loop stops once the connection has gone.
  serving.join();
  const std::string whole = reply + rest;
  const size_t bodyAt = whole.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(whole.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(whole.substr(bodyAt + 4), std::string(15000, 'r'));
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, LoopConnectionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
