/*
 * Runs the listener inside the test process, from its small helpers up to real clients on its
 * loops. Addresses that cannot be used make listenAndServe return an error, so those tests call it
 * directly. Where it succeeds it keeps serving, so it runs on a detached thread and hands its port
 * back through a promise that OnListening fulfils; clients connect only after that. The handlers
 * of those tests are static because the loops still refer to them once the test body has returned.
 */
#include "server/listener/listener.h"

#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/server_process.h"

namespace encore {
namespace {

// For calls that must fail before they serve anything: a request that gets through fails the test.
class NeverCalled : public RequestHandler {
 public:
  void serve(Request&, ResponseSink&) override { ADD_FAILURE(); }
};

TEST(ListenerTest, TemporaryAcceptFailuresAreRetried) {
  // Shortages and network trouble that can pass, so a later accept may succeed.
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
                    EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(isTemporaryAcceptError(error)) << error;
  }
  // These mean that the descriptor or the arguments are wrong; repeating the same call would fail
  // forever.
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(isTemporaryAcceptError(error)) << error;
}

// A file that is missing and one that holds no number both fall back to 128, so neither keeps the
// service from starting.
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
  // Turning IPV6_V6ONLY off makes the holder claim the port for IPv4 as well, whichever family the
  // listener binds.
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  // The port in address is still zero, so the kernel picks a free one; getsockname below tells
  // which.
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
  // 70000 is a number but above 65535, the highest port, and so gets another message than text
  // that is no port at all.
  served = listenAndServe(":70000", handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :70000: invalid port 70000");
}

TEST(ListenerTest, AnAddressWithAHostPartIsRefused) {
  NeverCalled handler;
  // The first two begin with a colon, as a valid ":9000" does, so looking at the first character
  // is not enough. The empty address is refused too, with "listen tcp : only a port is accepted"
  // at the start of its message.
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
    // No Content-Length is set here; the 2 in the reply expected below is worked out by the server
    // from the body.
    reply.headers().set("Content-Type", "text/plain");
    (void)reply.write("ok");
  }
};

TEST(ListenerTest, PortZeroIsReportedAndServed) {
  // The loops live as long as the process, as in production; this test's
  // process ends with them.
  static HealthHandler handler;
  std::promise<uint16_t> bound;
  std::thread([&bound] {
    ListenerSettings settings;
    settings.Loops = 2;
    // The callback may run only once, since a second set_value would throw. It refers to a local
    // of the test, which waits for the value before it goes on.
    settings.OnListening = [&bound](uint16_t port) { bound.set_value(port); };
    (void)listenAndServe(":0", handler, settings);
  }).detach();
  const uint16_t port = bound.get_future().get();
  ASSERT_NE(port, 0);

  // Several keep-alive clients at once, each served in turn.
  std::vector<std::unique_ptr<testing_support::Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<testing_support::Client>(port));
  for (int round = 0; round < 3; ++round) {
    // Every client sends before any reply is read, so eight requests are open at once. The later
    // rounds reuse the same connections.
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
      // Both loops may call serve at the same time while the test thread reads the count, so each
      // access takes the lock. It is released before the reply is written.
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
  // A set, so a thread that serves many requests counts once.
  std::set<std::thread::id> threads_;
};

TEST(ListenerTest, KeepAliveClientsAreSpreadOverTheLoops) {
  static ThreadRecorder handler;
  std::promise<uint16_t> bound;
  std::thread([&bound] {
    ListenerSettings settings;
    settings.Loops = 2;
    settings.OnListening = [&bound](uint16_t port) { bound.set_value(port); };
    (void)listenAndServe(":0", handler, settings);
  }).detach();
  const uint16_t port = bound.get_future().get();

  // Clients that stay connected, one after another: once both loops run
  // (the second may take a while to start on a busy machine), whichever
  // loop accepts hands the next client to the one with fewer.
  std::vector<std::unique_ptr<testing_support::Client>> clients;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline only ends the loop; if one thread has served everything by then, the check after
  // it fails.
  while (handler.threadCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    clients.push_back(std::make_unique<testing_support::Client>(port));
    clients.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // A reply proves that the handler has run and recorded its thread, so the loop condition sees
    // this client's effect before another one is opened.
    ASSERT_NE(clients.back()->readReply(), "");
    // A short rest after every eighth client gives the second loop time to start without piling up
    // connections.
    if (clients.size() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handler.threadCount(), 2u);
}

}  // namespace
}  // namespace encore
