// The listener on real loopback sockets: the listen backlog, refused
// addresses and failures to listen, accept failures that pass and ones that
// end serving, keep-alive clients spread over the event loops, busy ones
// moved between them, and TLS on every loop.
#include "server/http1/http_server.h"
#include "server/runtime/listener_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/service_counters.h"
#include "common/unique_fd.h"
#include "support/process_sockets.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tls/socket_client.h"
#include "tls/test_certificates.h"

namespace encore {
namespace {

class NeverCalled : public RequestHandler {
 public:
  void serve(Request&, ResponseSink&) override { ADD_FAILURE(); }
};

TEST(ListenerTest, BacklogComesFromTheFileOr128) {
  testing_support::TempDir dir;
  dir.writeFile("somaxconn", "4096\n");
  dir.writeFile("garbage", "lots\n");
  EXPECT_EQ(readListenBacklog(dir.path() + "/somaxconn"), 4096);
  EXPECT_EQ(readListenBacklog(dir.path() + "/garbage"), 128);
  EXPECT_EQ(readListenBacklog(dir.path() + "/missing"), 128);
}

TEST(ListenerTest, ListenFailuresAreReturnedWithTheirReason) {
  // Hold a port on all addresses so that the listener cannot have it.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin6_port));

  NeverCalled handler;
  auto served = listenAndServe(":" + port, handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :" + port + ": bind: address already in use");
  ::close(holder);

  served = listenAndServe(":not-a-port", handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :not-a-port: unknown port");
  served = listenAndServe(":70000", handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :70000: invalid port 70000");
}

TEST(ListenerTest, AnAddressWithAHostPartIsRefused) {
  NeverCalled handler;
  for (const char* address : {":127.0.0.1:9000", "::9000", "127.0.0.1:9000", ""}) {
    SCOPED_TRACE(address);
    auto served = listenAndServe(address, handler);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().Message,
              std::string("listen tcp ") + address + ": only a port is accepted, not a host or address");
  }
}

class HealthHandler : public RequestHandler {
 public:
  void serve(Request&, ResponseSink& reply) override {
    reply.headers().set("Content-Type", "text/plain");
    (void)reply.write("ok");
  }
};

// A listener on a port the kernel picks, serving from a thread of its own
// for the rest of the process, as in production; what listenAndServe
// returns, should it return, is kept.
class BackgroundListener {
 public:
  BackgroundListener(RequestHandler& handler, unsigned loops) : ended_(std::make_shared<Ended>()) {
    std::promise<uint16_t> bound;
    std::future<uint16_t> reported = bound.get_future();
    std::thread([&handler, loops, ended = ended_, bound = std::move(bound)]() mutable {
      ListenerSettings settings;
      settings.Loops = loops;
      settings.OnListening = [&bound](uint16_t port) { bound.set_value(port); };
      auto served = listenAndServe(":0", handler, settings);
      ended->Outcome.set_value(served ? "" : served.error().Message);
    }).detach();
    port_ = reported.get();
    outcome_ = ended_->Outcome.get_future();
  }

  uint16_t port() const { return port_; }
  // The error listenAndServe returned ("" for none), once it has returned
  // within `timeout`.
  std::optional<std::string> endedWith(std::chrono::milliseconds timeout) {
    if (outcome_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  struct Ended {
    std::promise<std::string> Outcome;
  };
  std::shared_ptr<Ended> ended_;
  std::future<std::string> outcome_;
  uint16_t port_ = 0;
};

const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 2\r\n\r\nok";

std::string healthExchange(testing_support::Client& client,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  return testing_support::maskDate(client.readReply(false, timeout));
}

uint64_t acceptErrors() { return readServiceCounts().event(ServiceEvent::AcceptError); }

TEST(ListenerTest, TemporaryAcceptFailuresAreRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own while they check
  // (a pipe to probe memory, say), and this test takes every descriptor
  // from the whole process; the end-to-end fault test covers running out
  // of descriptors in those builds, against a server process of its own.
  GTEST_SKIP() << "needs every descriptor of the test process, which a sanitizer runtime also uses";
#endif
  static HealthHandler& handler = *new HealthHandler;  // never destroyed: loops may outlive the test
  BackgroundListener listener(handler, 1);
  testing_support::Client first(listener.port());
  ASSERT_EQ(healthExchange(first), kOkReply);  // the loop holds every descriptor it needs

  // Run this process out of descriptors for real: room for the client's
  // socket, none for the one the listener would accept.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  const uint64_t errorsBefore = acceptErrors();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  testing_support::Client waiting(listener.port());
  waiting.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const bool failed =
      testing_support::waitUntil([&] { return acceptErrors() > errorsBefore; }, std::chrono::seconds(5));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(failed) << "the listener never failed to accept";

  // "Too many open files" passes: the waiting client is accepted at a retry
  // and served, serving goes on, and the first connection was never touched.
  EXPECT_EQ(testing_support::maskDate(waiting.readReply(false, std::chrono::seconds(10))), kOkReply);
  EXPECT_EQ(listener.endedWith(std::chrono::milliseconds(0)), std::nullopt);
  testing_support::Client later(listener.port());
  EXPECT_EQ(healthExchange(later), kOkReply);
  EXPECT_EQ(healthExchange(first), kOkReply);
}

TEST(ListenerTest, PermanentAcceptFailureEndsServingWithItsReason) {
  static HealthHandler& handler = *new HealthHandler;  // never destroyed: loops may outlive the test
  BackgroundListener listener(handler, 2);
  // The listening socket of this port, among this process's descriptors.
  int listening = -1;
  for (int fd = 3; fd < 1024 && listening < 0; ++fd) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ntohs(address.sin6_port) == listener.port()) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0);
  // A socket that no longer listens makes accept(2) fail with EINVAL, which
  // no pause cures.
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  EXPECT_EQ(listener.endedWith(std::chrono::seconds(10)),
            "accept tcp [::]:" + std::to_string(listener.port()) + ": accept4: invalid argument");
}

// Serves `handler` with `loops` loops (moving connections as `balance`
// says) on a port the kernel picks, and returns the port. The loops live as
// long as the process, as in production; the test's process ends with them.
uint16_t serveOnPortZero(RequestHandler& handler, unsigned loops = 2, const LoopBalance& balance = {},
                         bool useRing = true, TlsContext* tls = nullptr) {
  std::promise<uint16_t> bound;
  ListenerSettings settings;
  settings.Tls = tls;
  settings.Loops = loops;
  settings.Balance = balance;
  settings.UseIoRing = useRing;
  settings.OnListening = [&bound](uint16_t port) { bound.set_value(port); };
  std::thread([settings = std::move(settings), &handler] { (void)listenAndServe(":0", handler, settings); }).detach();
  return bound.get_future().get();
}

TEST(ListenerTest, PortZeroIsReportedAndServed) {
  static HealthHandler& handler = *new HealthHandler;  // never destroyed: loops may outlive the test
  const uint16_t port = serveOnPortZero(handler);
  ASSERT_NE(port, 0);

  // Several keep-alive clients at once, each served in turn.
  std::vector<std::unique_ptr<testing_support::Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<testing_support::Client>(port));
  for (int round = 0; round < 3; ++round) {
    for (auto& client : clients) client->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    for (auto& client : clients) {
      EXPECT_EQ(testing_support::maskDate(client->readReply()),
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 2\r\n\r\nok");
    }
  }
}

// Records which threads served requests.
class ThreadRecorder : public RequestHandler {
 public:
  void serve(Request&, ResponseSink& reply) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    reply.headers().set("Content-Type", "text/plain");
    (void)reply.write("ok");
  }
  size_t threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST(ListenerTest, KeepAliveClientsAreSpreadOverTheLoops) {
  static ThreadRecorder& handler = *new ThreadRecorder;  // never destroyed: loops may outlive the test
  const uint16_t port = serveOnPortZero(handler);

  // Clients that stay connected, one after another: once both loops run
  // (the second may take a while to start on a busy machine), whichever
  // loop accepts hands the next client to the one with fewer.
  std::vector<std::unique_ptr<testing_support::Client>> clients;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handler.threadCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    clients.push_back(std::make_unique<testing_support::Client>(port));
    clients.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(clients.back()->readReply(), "");
    if (clients.size() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handler.threadCount(), 2u);
}

// Every loop counts as underused and every move fits, with no cool-down
// and a decision every window, so that resting connections (new ones among
// them) keep gathering on whichever loop is busiest in the last window,
// which changes from window to window, in any build: under a sanitizer two
// clients keep a loop busy, and the usual thresholds would move none. Which
// loads make a move is the policy's own test (loop_balance_test).
constexpr LoopBalance kMovingAllTheTime{.BalancedBusy = 1e9,
                                        .SaturatedBusy = 2e9,
                                        .UnderusedBusy = 2,
                                        .WakeupsWorthMerging = 0,
                                        .CoolDown = LoopClock::duration::zero(),
                                        .DecisionInterval = LoopClock::duration::zero(),
                                        .SettleAfterMove = LoopClock::duration::zero()};

// Echoes each request's target, and records which threads served each
// client (the first path segment names it).
class ClientThreads : public RequestHandler {
 public:
  void serve(Request& request, ResponseSink& reply) override {
    const std::string client = request.Path.substr(0, request.Path.find('/', 1));
    {
      std::lock_guard lock(mutex_);
      threads_[client].insert(std::this_thread::get_id());
    }
    reply.headers().set("Content-Type", "text/plain");
    (void)reply.write(request.Target + " from " + request.RemoteAddr);
  }
  size_t threadsThatServed(const std::string& client) {
    std::lock_guard lock(mutex_);
    return threads_[client].size();
  }
  // Whether some client has been served by more than one thread.
  bool someClientMoved() {
    std::lock_guard lock(mutex_);
    threads_.erase("/warm-up");
    for (const auto& [client, threads] : threads_) {
      if (threads.size() > 1) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::thread::id>> threads_;
};

TEST(ListenerTest, BusyKeepAliveClientsMoveBetweenLoopsWithoutLosingAByte) {
  static ClientThreads& handler = *new ClientThreads;  // never destroyed: loops may outlive the test
  const uint16_t port = serveOnPortZero(handler, 4, kMovingAllTheTime);
  // The loops' threads start in their own time: the clients below spread
  // only over loops that run.
  {
    std::vector<std::unique_ptr<testing_support::Client>> warmUp;
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handler.threadsThatServed("/warm-up") < 4 && std::chrono::steady_clock::now() < started) {
      warmUp.push_back(std::make_unique<testing_support::Client>(port));
      warmUp.back()->send("GET /warm-up HTTP/1.1\r\nHost: a\r\n\r\n");
      (void)warmUp.back()->readReply();
      if (warmUp.size() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Eight clients spread over four loops, each asking again shortly after
  // its answer, and the loops merge them. Each client's answers must still
  // come whole, in order, and with its own address, whichever loop serves
  // them.
  constexpr int kClients = 8;
  std::atomic<bool> moved{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testing_support::Client client(port);
      const std::string from = " from 127.0.0.1:" + std::to_string(client.localPort());
      int afterMove = 0;
      std::string ahead;  // the start of the next request, sent with this one
      for (int n = 0; afterMove < 500 && std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string target = "/c" + std::to_string(c) + "/" + std::to_string(n);
        const std::string body = target + from;
        // Odd clients send each request with the first bytes of the next,
        // so that their connections wait with half a head between replies.
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
        std::string next = "GET /c" + std::to_string(c) + "/" + std::to_string(n + 1) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        if (c % 2 == 1) {
          client.send(request.substr(ahead.size()) + next.substr(0, 7));
          ahead = next.substr(0, 7);
        } else {
          client.send(request);
        }
        const std::string expected =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (testing_support::maskDate(client.readReply()) != expected) {
          failures.fetch_add(1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (moved.load() || handler.someClientMoved()) {
          moved.store(true);
          ++afterMove;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(moved.load()) << "no client was ever served by a second loop";
}

// The connections a server of this process holds on `port`: its own
// accepted sockets, not the listening one. The test's clients connect from
// other ports, so each connection shows once, from the server's side.
size_t serverConnections(uint16_t port) {
  size_t count = 0;
  for (const testing_support::TcpSocket& socket : testing_support::tcpSocketsOf(::getpid())) {
    if (!socket.Listening && socket.LocalPort == port) ++count;
  }
  return count;
}

// Connections that move between loops while others open, are served once
// and close: each that later leaves its new loop must leave that loop's
// list (and the old one's) whole. Moves are forced all the time, with the
// ring and without it; a list left with a stale link crashes, corrupts the
// heap or loses connections (the sanitizer builds report the first use).
TEST(ListenerTest, ConnectionsMovingAllTheTimeWhileShortOnesComeAndGoAreServedAndClosed) {
  for (const bool useRing : {true, false}) {
    SCOPED_TRACE(useRing ? "with the ring" : "without the ring");
    // Never destroyed: the loops serve on until the process ends.
    ClientThreads& handler = *new ClientThreads;
    const uint16_t port = serveOnPortZero(handler, 8, kMovingAllTheTime, useRing);

    constexpr int kKeepAlive = 16;
    constexpr int kShort = 32;
    const uint64_t movesBefore = readServiceCounts().event(ServiceEvent::LoopMove);
    std::atomic<int> failures{0};
    std::atomic<int> shortServed{0};
    std::vector<std::thread> clients;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int c = 0; c < kKeepAlive; ++c) {
      clients.emplace_back([&, c] {
        testing_support::Client client(port);
        const std::string from = " from 127.0.0.1:" + std::to_string(client.localPort());
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          const std::string target = "/k" + std::to_string(c) + "/" + std::to_string(n);
          client.send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
          const std::string body = target + from;
          if (testing_support::maskDate(client.readReply()) !=
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body) {
            failures.fetch_add(1);
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (int c = 0; c < kShort; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          testing_support::Client client(port);
          // Some wait before they ask, as a slow client does: the loop that
          // took the connection may hand it on meanwhile.
          if (n % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(100 * (n % 20)));
          const std::string target = "/s" + std::to_string(c) + "/" + std::to_string(n);
          client.send("GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
          const std::string reply = client.readToClose();
          if (reply.find("\r\n\r\n" + target + " from ") == std::string::npos) {
            failures.fetch_add(1);
            return;
          }
          shortServed.fetch_add(1);
        }
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(shortServed.load(), 0);
    EXPECT_GT(readServiceCounts().event(ServiceEvent::LoopMove), movesBefore) << "no connection moved";

    // Every client has gone: so has every connection of the server's, and
    // the server still answers.
    EXPECT_TRUE(testing_support::waitUntil([&] { return serverConnections(port) == 0; }, std::chrono::seconds(10)))
        << serverConnections(port) << " connections left open";
    testing_support::Client later(port);
    later.send("GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(later.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
}

// Numbered replies of 12 KiB each, so that a client that reads nothing
// fills the socket after a few of them.
class NumberedReplies : public RequestHandler {
 public:
  static std::string body(int number) {
    std::string text = "reply " + std::to_string(number) + " ";
    text.resize(12 * 1024, '.');
    return text;
  }
  void serve(Request&, ResponseSink& reply) override {
    reply.headers().set("Content-Type", "text/plain");
    reply.headers().set("Content-Length", "12288");
    (void)reply.write(body(next_++));
  }

 private:
  std::atomic<int> next_{0};
};

TEST(ListenerTest, RepliesThatMeetAFullSocketArriveWholeAndInOrder) {
  // Never destroyed: the loops serve on until the process ends.
  static NumberedReplies& handler = *new NumberedReplies;
  const uint16_t port = serveOnPortZero(handler);

  // A client with a tiny receive window that asks, one request at a time,
  // for more than the sockets hold (the server's send buffer grows to 4 MiB
  // by default), and reads only at the end: a reply sent at the end of the
  // loop's round finds the socket full and is cut, the next request's task
  // has to wait to send the rest, and all of it must arrive once the client
  // reads.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int window = 4096;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  constexpr int kRequests = 400;
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string expected;
  for (int i = 0; i < kRequests; ++i) {
    expected += "HTTP/1.1 200 OK\r\nContent-Length: 12288\r\nContent-Type: text/plain\r\nDate: X\r\n\r\n" +
                NumberedReplies::body(i);
  }
  std::string received;
  timeval timeout{10, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[65536];
  // Each real date is 28 bytes longer than its mask.
  while (received.size() < expected.size() + 28 * kRequests) {
    ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(testing_support::maskDate(received), expected);
}

TEST(ListenerTest, ATlsListenerHandshakesOnEveryLoopInBothModes) {
  // Never destroyed, as the loops that use them are not.
  static auto& directory = *new testing_support::TempDir;
  static auto& certificates = *new testing_support::TestCertificates(directory);
  const testing_support::CertificatePair pair = certificates.make("localhost");
  TlsContextOptions options;
  options.CertificateFile = pair.Certificate;
  options.KeyFile = pair.Key;
  auto loaded = TlsContext::load(options);
  ASSERT_TRUE(loaded) << loaded.error().Message;
  TlsContext& context = *loaded->release();
  static ThreadRecorder& handler = *new ThreadRecorder;

  for (const bool useRing : {true, false}) {
    SCOPED_TRACE(useRing ? "io_uring" : "plain calls");
    const uint16_t port = serveOnPortZero(handler, 2, {}, useRing, &context);
    testing_support::ClientOptions made;
    made.Authority = certificates.authorityFile();
    // Enough clients, kept open, for the accepting loop to hand some to
    // the other one.
    std::vector<UniqueFd> sockets;
    std::vector<std::unique_ptr<testing_support::SocketClient>> clients;
    for (int i = 0; i < 8; ++i) {
      sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(sockets.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      clients.push_back(std::make_unique<testing_support::SocketClient>(sockets.back().get(), made));
      ASSERT_TRUE(clients.back()->handshake());
    }
    for (int round = 0; round < 2; ++round) {
      for (auto& client : clients) client->write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      for (auto& client : clients) {
        const std::string reply = client->readReply();
        EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(reply.substr(reply.size() - 4), "\r\nok");
      }
    }
    // Each connection over before the test ends, its TLS session freed
    // with it: the loops run on, but the library's exit-time clean-up must
    // find no session still to free.
    for (auto& client : clients) {
      client->shutdown();
      EXPECT_EQ(client->read(SIZE_MAX), "");
      EXPECT_TRUE(client->closeNotifyReceived());
    }
    for (UniqueFd& socket : sockets) {
      const timeval patience{5, 0};
      (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char scrap[256];
      while (::recv(socket.get(), scrap, sizeof scrap, 0) > 0) {
      }
    }
  }
  EXPECT_GE(handler.threadCount(), 2u);
}

}  // namespace
}  // namespace encore
