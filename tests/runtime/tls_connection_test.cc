// TLS connections in a real event loop over socket pairs, with and without
// io_uring, against a client made with the TLS library: requests served
// over TLS (small replies sent with the round, large ones and files from
// the task), handshakes that fail or never come, the ends of a connection
// (the client's close_notify or bare end, a drain's close_notify), and a
// resting connection that moves to another loop with its TLS session; and
// what breaks a connection: a bad record once it is established, a reset
// during its handshake or after it, a session that cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/service_counters.h"
#include "common/unique_fd.h"
#include "runtime/logged_router.h"
#include "runtime/loop_harness.h"
#include "server/http/response_sink.h"
#include "server/tls/tls_engine.h"
#include "support/function_handler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tls/socket_client.h"
#include "tls/test_certificates.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using testing_support::ClientOptions;
using testing_support::closedByServer;
using testing_support::CountingProtocol;
using testing_support::FunctionHandler;
using testing_support::LoopOnThread;
using testing_support::LoopUnderTest;
using testing_support::readAtLeast;
using testing_support::SocketClient;
using testing_support::TempDir;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Replies with the request's path, so that each reply names its request,
// and the size of its body when it has one; `reading`, when given, is set
// as the handler starts to read.
FunctionHandler echoPath(std::atomic<bool>* reading = nullptr) {
  return FunctionHandler([reading](Request& request, ResponseSink& reply) {
    if (reading != nullptr) *reading = true;
    size_t received = 0;
    char block[4096];
    for (;;) {
      auto n = request.Body->read(block, sizeof block);
      if (!n || *n == 0) break;
      received += *n;
    }
    const std::string body = request.Path + (received > 0 ? " " + std::to_string(received) : "");
    reply.headers().set("Content-Length", std::to_string(body.size()));
    (void)reply.write(body);
  });
}

std::string bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Bytes that show a piece in the wrong place: no two 16 KiB pieces alike.
std::string patterned(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 16384) % 26);
  return text;
}

uint64_t eventCount(ServiceEvent event) { return readServiceCounts().event(event); }

class TlsConnectionTest : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TempDir();
    certificates_ = new testing_support::TestCertificates(*directory_);
    pair_ = new testing_support::CertificatePair(certificates_->make("localhost"));
    TlsContextOptions options;
    options.CertificateFile = pair_->Certificate;
    options.KeyFile = pair_->Key;
    auto loaded = TlsContext::load(options);
    ASSERT_TRUE(loaded) << loaded.error().Message;
    context_ = loaded->release();
  }
  static void TearDownTestSuite() {
    delete context_;
    delete pair_;
    delete certificates_;
    delete directory_;
  }
  void SetUp() override {
    if (GetParam() && !IoRing(true).usesRing()) GTEST_SKIP() << "no io_uring on this kernel";
  }

  static TlsContext& context() { return *context_; }
  static const testing_support::CertificatePair& pair() { return *pair_; }
  static const TempDir& directory() { return *directory_; }
  static ClientOptions clientOptions() {
    ClientOptions made;
    made.Authority = certificates_->authorityFile();
    return made;
  }

 private:
  static inline TempDir* directory_ = nullptr;
  static inline testing_support::TestCertificates* certificates_ = nullptr;
  static inline testing_support::CertificatePair* pair_ = nullptr;
  static inline TlsContext* context_ = nullptr;
};

TEST_P(TlsConnectionTest, ServesKeepAliveRequestsAndResumesWithATicket) {
  std::atomic<bool> reading{false};
  FunctionHandler handler = echoPath(&reading);
  LoopUnderTest loop(GetParam(), handler);
  loop.serveTls(context());
  loop.countConnections();
  UniqueFd first = loop.connect(), second = loop.connect(), older = loop.connect();
  ASSERT_TRUE(loop.run());
  const uint64_t done = eventCount(ServiceEvent::TlsHandshakeOk);
  const uint64_t resumed = eventCount(ServiceEvent::TlsResumed);

  SocketClient client(first.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  for (const std::string path : {"/health", "/again"}) {
    SCOPED_TRACE(path);
    client.write("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = client.readReply();
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(bodyOf(reply), path);
  }

  // A body that comes once its handler runs is read by the task, whose
  // last read takes in the record of the request behind it too: that one
  // is served as well, though the socket has nothing more to announce.
  reading = false;
  client.write("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 40000\r\n\r\n");
  ASSERT_TRUE(testing_support::waitUntil([&] { return reading.load(); }, 5s));
  const std::string body = client.seal(std::string(40000, 'b'));
  client.sendRaw(body + client.seal("GET /behind HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(bodyOf(client.readReply()), "/upload 40000");
  EXPECT_EQ(bodyOf(client.readReply()), "/behind");

  // The ticket the first connection got resumes the second.
  ClientOptions again = clientOptions();
  again.Session = client.client().session();
  ASSERT_NE(again.Session, nullptr);
  SocketClient resuming(second.get(), again);
  ASSERT_TRUE(resuming.handshake());
  SSL_SESSION_free(again.Session);
  EXPECT_EQ(SSL_session_reused(resuming.client().ssl()), 1);
  resuming.write(kGet);
  EXPECT_EQ(bodyOf(resuming.readReply()), "/");
  // On TLS 1.2 the server's flight is the last one.
  ClientOptions tls12 = clientOptions();
  tls12.MinVersion = tls12.MaxVersion = TLS1_2_VERSION;
  SocketClient oldClient(older.get(), tls12);
  ASSERT_TRUE(oldClient.handshake());
  oldClient.write(kGet);
  EXPECT_EQ(bodyOf(oldClient.readReply()), "/");

  EXPECT_EQ(eventCount(ServiceEvent::TlsHandshakeOk) - done, 3u);
  EXPECT_EQ(eventCount(ServiceEvent::TlsResumed) - resumed, 1u);
}

TEST_P(TlsConnectionTest, AHandshakeFlightLargerThanTheSocketTakesGoesOutAsRoomComes) {
  // The chain as loaded goes out whole: the CA's certificate many times
  // over makes the server's flight several times what the socket takes.
  std::string chain;
  {
    UniqueFd file(::open(pair().Certificate.c_str(), O_RDONLY | O_CLOEXEC));
    char block[4096];
    for (ssize_t n; (n = ::read(file.get(), block, sizeof block)) > 0;) chain.append(block, static_cast<size_t>(n));
  }
  const std::string caOnly = chain.substr(chain.find("-----BEGIN", 1));
  std::string padded = chain;
  for (int i = 0; i < 12; ++i) padded += caOnly;
  TlsContextOptions options;
  options.CertificateFile = directory().writeFile("padded.pem", padded);
  options.KeyFile = pair().Key;
  auto loaded = TlsContext::load(options);
  ASSERT_TRUE(loaded) << loaded.error().Message;
  FunctionHandler handler = echoPath();
  LoopUnderTest loop(GetParam(), handler);
  loop.serveTls(**loaded);
  UniqueFd socket = loop.connect(/*tinySendBuffer=*/true);
  ASSERT_TRUE(loop.run());
  SocketClient client(socket.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write(kGet);
  EXPECT_EQ(bodyOf(client.readReply()), "/");
}

TEST_P(TlsConnectionTest, LargeRepliesAndFilesArriveWholeAndInOrder) {
  TempDir files;
  const std::string fileBody = patterned(300000);
  const std::string file = files.writeFile("track.mp3", fileBody);
  const std::string large = patterned(100000);
  const std::string round = patterned(15000);
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    if (request.Path == "/file") {
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      reply.headers().set("Content-Length", std::to_string(fileBody.size()));
      (void)reply.writeFile(fd.get(), 0, static_cast<int64_t>(fileBody.size()));
      return;
    }
    if (request.Path == "/upload") {
      char block[4096];
      size_t received = 0;
      for (auto n = request.Body->read(block, sizeof block); n && *n > 0; n = request.Body->read(block, sizeof block)) {
        received += *n;
      }
      reply.headers().set("Content-Length", std::to_string(std::to_string(received).size()));
      (void)reply.write(std::to_string(received));
      return;
    }
    const std::string& body = request.Path == "/large" ? large : round;
    reply.headers().set("Content-Length", std::to_string(body.size()));
    (void)reply.write(body);
  });
  const struct {
    const char* path;
    const std::string& body;
  } kCases[] = {
      // Left for the round's send, and a socket too small for it: the rest
      // waits for room.
      {"/round", round},
      // Written from the task, in records of 16 KiB.
      {"/large", large},
      // A file read and encrypted piece by piece.
      {"/file", fileBody},
  };
  LoopUnderTest loop(GetParam(), handler);
  loop.serveTls(context());
  UniqueFd socket = loop.connect(/*tinySendBuffer=*/true);
  ASSERT_TRUE(loop.run());
  SocketClient client(socket.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    client.write("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = client.readReply();
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(bodyOf(reply) == c.body) << bodyOf(reply).size() << " bytes of " << c.body.size();
  }

  // A reply still partly unsent when the next request's task starts: that
  // task sends it before it waits for a body, which this client sends only
  // once it has the whole of the first reply.
  client.write("GET /round HTTP/1.1\r\nHost: a\r\n\r\n");
  pollfd arrived{socket.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 5000), 1);  // the round has sent what the socket took
  client.write("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 40000\r\n\r\n");
  EXPECT_TRUE(bodyOf(client.readReply()) == round);
  client.write(std::string(40000, 'b'));
  EXPECT_EQ(bodyOf(client.readReply()), "40000");
}

TEST_P(TlsConnectionTest, AFailedHandshakeClosesWithNoMoreThanAnAlertAndOpensNoSession) {
  FunctionHandler handler = echoPath();
  auto protocol = std::make_shared<CountingProtocol>(httpProtocol(handler));
  LoopUnderTest loop(GetParam(), protocol);
  loop.serveTls(context());
  loop.countConnections();
  UniqueFd plain = loop.connect(), garbage = loop.connect(), refused = loop.connect();
  ASSERT_TRUE(loop.run());
  const uint64_t failed = eventCount(ServiceEvent::TlsHandshakeFailed);

  // Plain HTTP to the TLS port: nothing comes back.
  testing_support::sendAll(plain.get(), kGet);
  EXPECT_EQ(readAtLeast(plain.get(), SIZE_MAX), "");
  EXPECT_TRUE(closedByServer(plain.get()));
  // Not a ClientHello: at most the alert that says so, one record.
  testing_support::sendAll(garbage.get(), std::string("\x16\x03\x01\x00\x04zzzz", 9));
  const std::string alert = readAtLeast(garbage.get(), SIZE_MAX);
  EXPECT_TRUE(alert.empty() || (alert.size() == 7 && alert[0] == '\x15')) << alert.size();
  EXPECT_TRUE(closedByServer(garbage.get()));
  // A client that offers only a protocol the server does not speak hears
  // why.
  ClientOptions other = clientOptions();
  other.Protocols = {"h2"};
  SocketClient client(refused.get(), other);
  EXPECT_FALSE(client.handshake());
  EXPECT_EQ(client.client().alertReceived(), "no application protocol");
  EXPECT_TRUE(closedByServer(refused.get()));

  EXPECT_TRUE(
      testing_support::waitUntil([&] { return eventCount(ServiceEvent::TlsHandshakeFailed) - failed == 3; }, 5s));
  EXPECT_EQ(protocol->opened.load(), 0);
}

TEST_P(TlsConnectionTest, AHandshakeThatNeverFinishesIsClosedByItsTimeLimitAlone) {
  FunctionHandler handler = echoPath();
  ConnectionLimits limits;
  limits.HandshakeTimeout = 200ms;
  LoopUnderTest loop(GetParam(), handler, limits);
  loop.serveTls(context());
  loop.countConnections();
  UniqueFd silent = loop.connect(), halfHello = loop.connect(), served = loop.connect();
  ASSERT_TRUE(loop.run());
  const uint64_t timedOut = eventCount(ServiceEvent::TlsHandshakeTimeout);
  SocketClient client(served.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  testing_support::sendAll(halfHello.get(), std::string("\x16\x03\x01\x01\x00", 5));

  EXPECT_TRUE(closedByServer(silent.get()));
  EXPECT_TRUE(closedByServer(halfHello.get()));
  EXPECT_EQ(eventCount(ServiceEvent::TlsHandshakeTimeout) - timedOut, 2u);
  // A connection past its handshake is no longer under that limit.
  std::this_thread::sleep_for(300ms);
  client.write(kGet);
  EXPECT_EQ(bodyOf(client.readReply()), "/");
}

TEST_P(TlsConnectionTest, TheClientsCloseNotifyOrBareEndEndsTheConnection) {
  FunctionHandler handler = echoPath();
  LoopUnderTest loop(GetParam(), handler);
  loop.serveTls(context());
  UniqueFd notifying = loop.connect(), cutting = loop.connect();
  ASSERT_TRUE(loop.run());
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "bare end");
    const int fd = closeNotify ? notifying.get() : cutting.get();
    SocketClient client(fd, clientOptions());
    ASSERT_TRUE(client.handshake());
    client.write(kGet);
    EXPECT_EQ(bodyOf(client.readReply()), "/");
    if (closeNotify) {
      client.shutdown();
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    // Either way the server's last word is its own close_notify.
    EXPECT_EQ(client.read(SIZE_MAX), "");
    EXPECT_TRUE(client.closeNotifyReceived());
    EXPECT_TRUE(closedByServer(fd));
  }
}

TEST_P(TlsConnectionTest, ADrainSendsCloseNotifyBeforeTheClose) {
  FunctionHandler handler = echoPath();
  LoopUnderTest loop(GetParam(), handler);
  loop.serveTls(context());
  UniqueFd resting = loop.connect(), handshaking = loop.connect();
  ASSERT_TRUE(loop.run());
  SocketClient client(resting.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write(kGet);
  EXPECT_EQ(bodyOf(client.readReply()), "/");
  loop.drain();
  EXPECT_EQ(client.read(SIZE_MAX), "");
  EXPECT_TRUE(client.closeNotifyReceived());
  EXPECT_TRUE(closedByServer(resting.get()));
  // A connection still without a handshake has nothing to be told.
  EXPECT_TRUE(closedByServer(handshaking.get()));
  loop.stop();
}

TEST_P(TlsConnectionTest, AnIdleConnectionMovesWithItsTlsSessionAndNothingElseDoes) {
  FunctionHandler handler = echoPath();
  const std::shared_ptr<ProtocolFactory> protocol = httpProtocol(handler);
  const ConnectionLimits limits;
  const auto wall = std::chrono::system_clock::now();
  LoopOnThread from(GetParam(), wall);
  LoopOnThread to(GetParam(), wall);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  UniqueFd socket(ends[1]);
  (void)::fcntl(ends[1], F_SETFL, 0);
  const auto takeMovable = [&] {
    std::vector<LoopConnection*> taken;
    from.onLoop([&](EventLoop&, LoopConnections& connections) { taken = connections.takeMovable(1); });
    return taken;
  };
  from.onLoop([&](EventLoop& loop, LoopConnections& connections) {
    LoopConnection::start(ends[0], "127.0.0.1:40000", loop, *protocol, limits, connections, &context());
  });
  // Mid-handshake it stays.
  EXPECT_TRUE(takeMovable().empty());

  SocketClient client(socket.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write("GET /before HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readReply()), "/before");
  // Part of a record has come: the TLS session holds it, and it stays.
  const std::string record = client.seal("GET /split HTTP/1.1\r\nHost: a\r\n\r\n");
  client.sendRaw(record.substr(0, 10));
  EXPECT_FALSE(testing_support::waitUntil([&] { return !takeMovable().empty(); }, 200ms));
  client.sendRaw(record.substr(10));
  EXPECT_EQ(bodyOf(client.readReply()), "/split");

  // At rest with nothing in flight: it moves, session and all, and the old
  // loop can end without it.
  std::vector<LoopConnection*> moving;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        moving = takeMovable();
        return !moving.empty();
      },
      5s));
  to.onLoop([&](EventLoop& loop, LoopConnections& connections) { moving[0]->arrive(loop, connections); });
  from.stop();
  client.write("GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readReply()), "/after");
  to.stop();
  EXPECT_EQ(client.read(SIZE_MAX), "");
  EXPECT_TRUE(client.closeNotifyReceived());
}

TEST_P(TlsConnectionTest, ABadRecordAfterARequestClosesWithAnAlertAndNoLineForIt) {
  testing_support::LoggedRouter logged;
  LoopUnderTest loop(GetParam(), logged.router());
  loop.serveTls(context());
  UniqueFd socket = loop.connect();
  ASSERT_TRUE(loop.run());
  const auto lineCount = [&] { return logged.lines().size(); };

  SocketClient client(socket.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write(kGet);
  EXPECT_EQ(client.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(testing_support::waitUntil([&] { return lineCount() == 1; }, 5s));
  // An application-data record whose bytes no key sealed.
  client.sendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z'));
  EXPECT_EQ(client.read(SIZE_MAX), "");
  EXPECT_EQ(client.client().alertReceived(), "bad record mac");
  EXPECT_TRUE(closedByServer(socket.get()));
  loop.stop();
  EXPECT_EQ(lineCount(), 1u);
}

TEST_P(TlsConnectionTest, AResetEndsTheConnectionDuringTheHandshakeAsAFailureAndAfterIt) {
  FunctionHandler handler = echoPath();
  ConnectionLimits limits;
  limits.HandshakeTimeout = 30s;  // far beyond the test: only the reset can end it
  LoopUnderTest loop(GetParam(), handler, limits);
  loop.serveTls(context());
  loop.countConnections();
  UniqueFd handshaking = loop.connectOverTcp(), established = loop.connectOverTcp(), after = loop.connect();
  const int64_t open = readServiceCounts().level(ServiceLevel::OpenConnections);
  ASSERT_TRUE(loop.run());
  const uint64_t failed = eventCount(ServiceEvent::TlsHandshakeFailed);
  const uint64_t timedOut = eventCount(ServiceEvent::TlsHandshakeTimeout);
  const auto reset = [](UniqueFd& fd) {
    const linger now{1, 0};
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    fd.reset();  // with no time to linger: a reset
  };
  const auto openNow = [&] { return readServiceCounts().level(ServiceLevel::OpenConnections) - open; };
  ASSERT_TRUE(testing_support::waitUntil([&] { return openNow() == 3; }, 5s));

  // Half a ClientHello, then the reset.
  testing_support::sendAll(handshaking.get(), std::string("\x16\x03\x01\x01\x00\x01\x00", 7));
  reset(handshaking);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return eventCount(ServiceEvent::TlsHandshakeFailed) - failed == 1; }, 5s));
  EXPECT_TRUE(testing_support::waitUntil([&] { return openNow() == 2; }, 5s));

  // After a request, at rest.
  SocketClient client(established.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write(kGet);
  EXPECT_EQ(bodyOf(client.readReply()), "/");
  reset(established);
  EXPECT_TRUE(testing_support::waitUntil([&] { return openNow() == 1; }, 5s));

  // The loop serves on.
  SocketClient next(after.get(), clientOptions());
  ASSERT_TRUE(next.handshake());
  next.write(kGet);
  EXPECT_EQ(bodyOf(next.readReply()), "/");
  EXPECT_EQ(eventCount(ServiceEvent::TlsHandshakeFailed) - failed, 1u);
  EXPECT_EQ(eventCount(ServiceEvent::TlsHandshakeTimeout) - timedOut, 0u);
}

TEST_P(TlsConnectionTest, ASessionThatCannotBeMadeClosesItsConnectionAndTheLoopServesOn) {
  FunctionHandler handler = echoPath();
  auto protocol = std::make_shared<CountingProtocol>(httpProtocol(handler));
  LoopUnderTest loop(GetParam(), protocol);
  loop.serveTls(context());
  loop.countConnections();
  // The first connection's session cannot be made; the next ones' can.
  std::atomic<int> made{0};
  loop.makeTlsSessionsWith([&made](TlsContext& tls) -> Result<TlsSession> {
    if (made.fetch_add(1) == 0) return fail("TLS: cannot make a session (out of memory)");
    return tls.newSession();
  });
  UniqueFd refused = loop.connect(), served = loop.connect();
  const int64_t open = readServiceCounts().level(ServiceLevel::OpenConnections);
  const uint64_t failed = eventCount(ServiceEvent::TlsHandshakeFailed);
  ASSERT_TRUE(loop.run());

  EXPECT_EQ(readAtLeast(refused.get(), SIZE_MAX), "");
  EXPECT_TRUE(closedByServer(refused.get()));
  SocketClient client(served.get(), clientOptions());
  ASSERT_TRUE(client.handshake());
  client.write(kGet);
  EXPECT_EQ(bodyOf(client.readReply()), "/");
  EXPECT_EQ(eventCount(ServiceEvent::TlsHandshakeFailed) - failed, 1u);
  EXPECT_EQ(readServiceCounts().level(ServiceLevel::OpenConnections) - open, 1);
  EXPECT_EQ(protocol->opened.load(), 1);
  loop.stop();
  EXPECT_EQ(readServiceCounts().level(ServiceLevel::OpenConnections) - open, 0);
  EXPECT_EQ(protocol->closed.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, TlsConnectionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
