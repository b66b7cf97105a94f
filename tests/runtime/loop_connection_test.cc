// Connections in a real event loop over socket pairs, with and without
// io_uring: a peer that sends its request and its end together still gets
// its connection closed; a reply that the end of the round cannot send
// whole waits for room in the socket, and a drain lets it go before the
// connection closes; time limits close what waits too long.
#include "server/runtime/loop_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "runtime/logged_router.h"
#include "runtime/loop_harness.h"
#include "server/http/response_sink.h"
#include "server/http1/http_server.h"
#include "support/function_handler.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using testing_support::closedByServer;
using testing_support::CountingProtocol;
using testing_support::FunctionHandler;
using testing_support::LoopOnThread;
using testing_support::LoopUnderTest;
using testing_support::readAtLeast;
using testing_support::sendAll;

// A reply of `size` bytes with its length declared.
FunctionHandler replyOf(size_t size) {
  return FunctionHandler([size](Request&, ResponseSink& reply) {
    reply.headers().set("Content-Length", std::to_string(size));
    (void)reply.write(std::string(size, 'r'));
  });
}

class LoopConnectionTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !IoRing(true).usesRing()) GTEST_SKIP() << "no io_uring on this kernel";
  }
};

TEST_P(LoopConnectionTest, APeerThatSendsItsEndWithItsBytesIsClosedAfterwards) {
  FunctionHandler handler = replyOf(2);
  LoopUnderTest loop(GetParam(), handler);
  // The bytes and the end arrive before the loop reads at all, so that one
  // read takes the bytes and no further edge announces the end.
  const struct {
    const char* name;
    std::string sent;
    std::string reply;  // what comes back before the close
  } kCases[] = {
      {"whole request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"two requests", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"half a head", "GET / HTTP/1.1\r\nHo", ""},
      {"nothing", "", ""},
  };
  std::vector<UniqueFd> clients;
  for (const auto& c : kCases) {
    clients.push_back(loop.connect());
    sendAll(clients.back().get(), c.sent);
    ::shutdown(clients.back().get(), SHUT_WR);
  }
  ASSERT_TRUE(loop.run());
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const std::string reply = readAtLeast(clients[i].get(), kCases[i].reply.size());
    EXPECT_EQ(reply.substr(0, kCases[i].reply.size()), kCases[i].reply);
    EXPECT_TRUE(closedByServer(clients[i].get()));
  }
}

TEST_P(LoopConnectionTest, AnEndThatComesAfterAServedRequestClosesTheConnection) {
  FunctionHandler handler = replyOf(2);
  LoopUnderTest loop(GetParam(), handler);
  UniqueFd client = loop.connect();
  ASSERT_TRUE(loop.run());
  sendAll(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readAtLeast(client.get(), 1).substr(0, 15), "HTTP/1.1 200 OK");
  sendAll(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(closedByServer(client.get()));
}

TEST_P(LoopConnectionTest, AKeepAliveConnectionHoldsNoSessionBetweenRequests) {
  FunctionHandler handler = replyOf(2);
  auto protocol = std::make_shared<CountingProtocol>(httpProtocol(handler));
  LoopUnderTest loop(GetParam(), protocol);
  UniqueFd client = loop.connect();
  ASSERT_TRUE(loop.run());
  const auto live = [&] { return protocol->opened.load() - protocol->closed.load(); };
  // A connection that has sent nothing has no session yet.
  EXPECT_EQ(protocol->opened.load(), 0);

  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    sendAll(client.get(), get);
    EXPECT_EQ(readAtLeast(client.get(), 1).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing_support::waitUntil([&] { return live() == 0; }, 5s));
    EXPECT_EQ(protocol->opened.load(), round);
  }

  // After a POST the session waits to skip a stray line end, so it stays:
  // the next request, after "\r\n", is served as it would have been.
  sendAll(client.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(readAtLeast(client.get(), 1).substr(0, 15), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live(), 1);
  sendAll(client.get(), "\r\n" + get);
  EXPECT_EQ(readAtLeast(client.get(), 1).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing_support::waitUntil([&] { return live() == 0; }, 5s));
}

TEST_P(LoopConnectionTest, SessionsKeptBetweenRequestsServeWhicheverConnectionWakesNext) {
  // Each connection rests after its reply, and the next one to send opens
  // a session that another connection may have used: every reply must
  // still answer its own request, on its own socket.
  FunctionHandler handler([](Request& request, ResponseSink& reply) {
    const std::string body = request.Path + " " + std::string(request.Headers.first("X-Client"));
    reply.headers().set("Content-Length", std::to_string(body.size()));
    (void)reply.write(body);
  });
  LoopUnderTest loop(GetParam(), handler);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(loop.connect());
  ASSERT_TRUE(loop.run());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      // Every other request has no X-Client field: none may linger.
      const size_t who = (i + static_cast<size_t>(round)) % clients.size();
      const std::string path = "/r" + std::to_string(round) + "c" + std::to_string(who);
      const std::string field = who % 2 == 0 ? "X-Client: c" + std::to_string(who) + "\r\n" : "";
      sendAll(clients[who].get(), "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + field + "\r\n");
      const std::string expected = path + " " + (who % 2 == 0 ? "c" + std::to_string(who) : "");
      std::string reply = readAtLeast(clients[who].get(), 1);
      // The reply is whole once its length's worth of body has come.
      while (reply.find("\r\n\r\n") == std::string::npos ||
             reply.size() < reply.find("\r\n\r\n") + 4 + expected.size()) {
        const std::string more = readAtLeast(clients[who].get(), 1);
        if (more.empty()) break;
        reply += more;
      }
      SCOPED_TRACE(path);
      ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), expected);
    }
  }
}

TEST_P(LoopConnectionTest, AnUnsentReplyWaitsForRoomAndADrainLetsItGoFirst) {
  // A 15 KiB reply: small enough to wait for the end of the round, far
  // more than a socket with a minimal send buffer takes at once.
  FunctionHandler handler = replyOf(15000);
  LoopUnderTest loop(GetParam(), handler);
  UniqueFd client = loop.connect(/*tinySendBuffer=*/true);
  ASSERT_TRUE(loop.run());

  sendAll(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The reply is cut short at the end of the round: its first bytes arrive.
  // The client reads nothing yet and has the loop drain meanwhile.
  pollfd arrived{client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&arrived, 1, 5000), 1);
  loop.drain();

  const std::string whole = readAtLeast(client.get(), SIZE_MAX);  // up to the close
  const size_t bodyAt = whole.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(whole.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(whole.substr(bodyAt + 4), std::string(15000, 'r'));
  loop.stop();  // the loop ends once the connection has gone
}

TEST_P(LoopConnectionTest, AReplyThatCompletesDuringADrainSaysItCloses) {
  // The drain comes while the request waits for its body: gathered by the
  // loop before the handler starts (a small body), or read by a handler
  // that has started (a large one). Either way the request is served, and
  // its reply says that the connection closes.
  for (const size_t bodySize : {size_t{2}, size_t{100000}}) {
    SCOPED_TRACE(bodySize);
    FunctionHandler handler([bodySize](Request& request, ResponseSink& reply) {
      std::string body(bodySize, '\0');
      size_t got = 0;
      while (got < bodySize) {
        auto n = request.Body->read(body.data() + got, bodySize - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      reply.headers().set("Content-Length", "2");
      (void)reply.write(got == bodySize ? "ok" : "no");
    });
    auto protocol = std::make_shared<CountingProtocol>(httpProtocol(handler));
    LoopUnderTest loop(GetParam(), protocol);
    UniqueFd client = loop.connect();
    ASSERT_TRUE(loop.run());
    sendAll(client.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n");
    // The loop has read the head (it opens the session as it does): the
    // request is in flight before the drain comes.
    ASSERT_TRUE(testing_support::waitUntil([&] { return protocol->opened.load() > 0; }, 5s));
    loop.drain();
    sendAll(client.get(), std::string(bodySize, 'b'));
    const std::string reply = readAtLeast(client.get(), SIZE_MAX);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
  }
}

TEST_P(LoopConnectionTest, TheDrainsEndServesAGatheredRequestWithTheBodyThatCame) {
  // The loop gathers a small body that stalls; the drain's end cuts it off,
  // and the handler still runs, as one reading the body would have: it
  // gets the bytes that came and then the end.
  std::atomic<int> got{-1};
  FunctionHandler handler([&](Request& request, ResponseSink&) {
    char body[16];
    size_t total = 0;
    for (;;) {
      auto n = request.Body->read(body + total, sizeof body - total);
      if (!n || *n == 0) break;
      total += *n;
    }
    got = static_cast<int>(total);
  });
  auto protocol = std::make_shared<CountingProtocol>(httpProtocol(handler));
  LoopUnderTest loop(GetParam(), protocol);
  UniqueFd client = loop.connect();
  ASSERT_TRUE(loop.run());
  sendAll(client.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(testing_support::waitUntil([&] { return protocol->opened.load() > 0; }, 5s));
  loop.drain();
  // In flight: the drain leaves it open, waiting for its body.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), -1);
  loop.cutOff();
  EXPECT_TRUE(testing_support::waitUntil([&] { return got.load() == 2; }, 5s)) << got.load();
  EXPECT_TRUE(closedByServer(client.get()));
}

TEST_P(LoopConnectionTest, BodyAndSendTimeOutsCloseTheConnection) {
  // Written by the loop's thread, read by the test's.
  std::atomic<int> served{0};
  std::mutex failureLock;
  std::string bodyFailure;
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    char body[8];
    auto read = request.Body->read(body, sizeof body);
    if (!read) {  // a body that never came
      std::lock_guard hold(failureLock);
      bodyFailure = read.error().Message;
    }
    ++served;
    if (!read) return;
    reply.headers().set("Content-Length", "1000000");
    (void)reply.write(std::string(1000000, 'r'));
  });
  ConnectionLimits limits;
  limits.BodyTimeout = 100ms;
  limits.SendTimeout = 100ms;
  LoopUnderTest loop(GetParam(), handler, limits);
  UniqueFd slowUploader = loop.connect();
  UniqueFd neverReads = loop.connect(/*tinySendBuffer=*/true);
  ASSERT_TRUE(loop.run());
  sendAll(slowUploader.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
  sendAll(neverReads.get(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx");
  // Neither gets anything more than the start of a reply before the close.
  EXPECT_TRUE(closedByServer(slowUploader.get()));
  pollfd arrived{neverReads.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&arrived, 1, 5000), 1);
  // The client waits without reading, past the send time-out: the server
  // gives up on it, and what it reads then ends short of the reply.
  std::this_thread::sleep_for(300ms);
  const std::string got = readAtLeast(neverReads.get(), SIZE_MAX);
  EXPECT_LT(got.size(), 1000000u);
  EXPECT_TRUE(testing_support::waitUntil([&] { return served.load() == 2; }, 5s)) << served.load();
  std::lock_guard hold(failureLock);
  EXPECT_EQ(bodyFailure, "read: i/o timeout");
}

TEST_P(LoopConnectionTest, OverTheHeadBudgetTheConnectionsHoldingTheMostCloseFirst) {
  FunctionHandler handler = replyOf(2);
  HeadBudget heads(1000);
  LoopUnderTest loop(GetParam(), handler);
  loop.shareHeads(heads);
  UniqueFd small = loop.connect(), large = loop.connect(), middle = loop.connect(), whole = loop.connect();
  ASSERT_TRUE(loop.run());
  const auto partOfAHead = [](size_t size) { return "GET /" + std::string(size - 5, 'a'); };
  sendAll(small.get(), partOfAHead(300));
  sendAll(large.get(), partOfAHead(500));
  ASSERT_TRUE(testing_support::waitUntil([&] { return heads.held() == 800; }, 5s)) << heads.held();
  // 1,200 bytes in all: the largest goes, and the sum is under the budget.
  sendAll(middle.get(), partOfAHead(400));
  EXPECT_TRUE(closedByServer(large.get()));
  EXPECT_TRUE(testing_support::waitUntil([&] { return heads.held() == 700; }, 5s)) << heads.held();
  // The others are served as ever, and a whole head holds nothing.
  sendAll(whole.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readAtLeast(whole.get(), 15).substr(0, 15), "HTTP/1.1 200 OK");
  sendAll(small.get(), " HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readAtLeast(small.get(), 15).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing_support::waitUntil([&] { return heads.held() == 400; }, 5s)) << heads.held();
  loop.stop();
  EXPECT_EQ(heads.held(), 0);
}

TEST_P(LoopConnectionTest, AConnectionMovedMidHeadIsTimedAndDatedByItsNewLoop) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::chrono::system_clock::time_point oldWall = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  const std::chrono::system_clock::time_point newWall =
      std::chrono::sys_days{std::chrono::year{2030} / 6 / 15} + std::chrono::hours(12);
  testing_support::LoggedRouter logged;
  const std::shared_ptr<ProtocolFactory> protocol = httpProtocol(logged.router());
  ConnectionLimits limits;
  limits.HeadTimeout = 1s;

  LoopOnThread from(GetParam(), oldWall);
  LoopOnThread to(GetParam(), newWall);
  int pair[2][2];
  std::vector<UniqueFd> clients;
  for (auto& ends : pair) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    clients.emplace_back(ends[1]);
    (void)::fcntl(ends[1], F_SETFL, 0);
  }
  from.onLoop([&](EventLoop& loop, LoopConnections& connections) {
    for (auto& ends : pair) LoopConnection::start(ends[0], "127.0.0.1:40000", loop, *protocol, limits, connections);
  });
  // Half a head on each; the old loop reads it (its head deadline starts
  // there) before the connections move.
  for (const UniqueFd& client : clients) sendAll(client.get(), "GET / HTTP/1.1\r\nHo");
  const auto firstBytes = std::chrono::steady_clock::now();
  std::vector<LoopConnection*> moving;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        from.onLoop([&](EventLoop&, LoopConnections& connections) {
          for (LoopConnection* one : connections.takeMovable(2)) moving.push_back(one);
        });
        return moving.size() == 2;
      },
      5s));
  to.onLoop([&](EventLoop& loop, LoopConnections& connections) {
    for (LoopConnection* one : moving) one->arrive(loop, connections);
  });
  // Nothing of them is left on the old loop: it may end.
  from.stop();

  // The first one finishes its head: the reply's Date and the line's time
  // are the new loop's.
  sendAll(clients[0].get(), "st: a\r\n\r\n");
  const std::string reply = readAtLeast(clients[0].get(), 1);
  EXPECT_NE(reply.find("\r\nDate: Sat, 15 Jun 2030 12:00:00 GMT\r\n"), std::string::npos) << reply;
  ASSERT_TRUE(testing_support::waitUntil([&] { return !logged.lines().empty(); }, 5s));
  const std::string first = logged.lines()[0];
  EXPECT_TRUE(first.starts_with("[ENCORE] 2030/06/15 - 12:00:00 | 200 |")) << first;
  // The second never does: the new loop closes it when the head's time,
  // counted from its first byte on the old loop, has run out.
  EXPECT_TRUE(closedByServer(clients[1].get(), 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - firstBytes, 1s);
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, LoopConnectionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
