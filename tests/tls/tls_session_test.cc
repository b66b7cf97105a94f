// One server session against a library-made client over memory: the
// profile's handshakes and refusals, ALPN, records, close_notify, tickets.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/random_source.h"
#include "tls/tls_fixture.h"

namespace encore::testing_support {
namespace {

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using UniqueSession = std::unique_ptr<SSL_SESSION, SessionDeleter>;

class TlsSessionTest : public TlsTest {
 protected:
  ClientOptions clientOptions() {
    ClientOptions made;
    made.Authority = certificates().authorityFile();
    return made;
  }
  // A client that speaks `version` (TLS1_2_VERSION, TLS1_3_VERSION) only.
  ClientOptions onlyVersion(int version) {
    ClientOptions made = clientOptions();
    made.MinVersion = made.MaxVersion = version;
    return made;
  }

  // A full handshake, the client then reading the server's tickets; the
  // session the client can resume with.
  UniqueSession connectAndKeepSession(TlsContext& context, ClientOptions made, bool* resumed = nullptr) {
    TestClient client(made);
    TlsSession server = sessionOf(context);
    EXPECT_TRUE(client.handshakeWith(server)) << server.failure();
    if (resumed != nullptr) *resumed = server.resumed();
    client.read();
    // Closed cleanly, or the client's library marks the session unusable.
    client.shutdown();
    UniqueSession session(client.session());
    if (session && SSL_SESSION_is_resumable(session.get()) != 1) session.reset();
    return session;
  }
};

// The pieces of a stream of TLS records: each one's content type and length.
std::vector<std::pair<uint8_t, size_t>> recordsOf(const std::string& wire) {
  std::vector<std::pair<uint8_t, size_t>> records;
  for (size_t at = 0; at + 5 <= wire.size();) {
    size_t length = (static_cast<uint8_t>(wire[at + 3]) << 8) | static_cast<uint8_t>(wire[at + 4]);
    records.emplace_back(static_cast<uint8_t>(wire[at]), length);
    at += 5 + length;
  }
  return records;
}

TEST_F(TlsSessionTest, HandshakesOnBothVersionsWithEitherKindOfKey) {
  struct Case {
    const char* Name;
    const CertificatePair& Pair;
    int Version;
    TlsVersion Expected;
  };
  const Case cases[] = {
      {"ECDSA, TLS 1.3", ecdsa(), TLS1_3_VERSION, TlsVersion::Tls13},
      {"ECDSA, TLS 1.2", ecdsa(), TLS1_2_VERSION, TlsVersion::Tls12},
      {"RSA, TLS 1.3", rsa(), TLS1_3_VERSION, TlsVersion::Tls13},
      {"RSA, TLS 1.2", rsa(), TLS1_2_VERSION, TlsVersion::Tls12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto context = load(c.Pair);
    TestClient client(onlyVersion(c.Version));
    TlsSession server = sessionOf(*context);
    // The chain as the file has it: the leaf, then the CA.
    ASSERT_TRUE(client.handshakeWith(server)) << server.failure();
    ASSERT_NE(SSL_get_peer_cert_chain(client.ssl()), nullptr);
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(client.ssl())), 2);
    EXPECT_EQ(server.version(), c.Expected);
    EXPECT_EQ(server.serverName(), "localhost");
    EXPECT_FALSE(server.resumed());
    EXPECT_EQ(SSL_get_verify_result(client.ssl()), X509_V_OK);

    client.write("GET / HTTP/1.1\r\n\r\n");
    client.giveTo(server);
    char buffer[64];
    TlsRead read = server.read(buffer);
    ASSERT_EQ(read.State, TlsReadState::Data);
    EXPECT_EQ(std::string(buffer, read.Bytes), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(server.read(buffer).State, TlsReadState::WantsInput);
  }
}

TEST_F(TlsSessionTest, RefusesWhatTheProfileLeavesOut) {
  struct Case {
    const char* Name;
    int Version;
    const char* Ciphers;
    const char* Groups;
    const char* Alert;
  };
  const Case cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, "", "", "protocol version"},
      {"a CBC suite on TLS 1.2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", "handshake failure"},
      {"no ECDHE on TLS 1.2", TLS1_2_VERSION, "AES128-GCM-SHA256", "", "handshake failure"},
      {"only P-521 for the key exchange", TLS1_3_VERSION, "", "P-521", "handshake failure"},
      {"only P-384 for the key exchange", TLS1_3_VERSION, "", "P-384", "handshake failure"},
  };
  auto context = load(ecdsa());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ClientOptions made = onlyVersion(c.Version);
    made.Tls12Ciphers = c.Ciphers;
    made.Groups = c.Groups;
    TestClient client(made);
    TlsSession server = sessionOf(*context);
    HandshakeProgress progress{};
    EXPECT_FALSE(client.handshakeWith(server, &progress));
    EXPECT_EQ(progress, HandshakeProgress::Failed);
    EXPECT_FALSE(server.failure().empty());
    EXPECT_EQ(server.alertSent().value_or(""), c.Alert);
    EXPECT_EQ(client.alertReceived(), c.Alert);
    EXPECT_EQ(server.handshake(), HandshakeProgress::Failed);
    EXPECT_FALSE(server.write("late").has_value());
  }
}

TEST_F(TlsSessionTest, AsksAClientThatLeadsWithADearGroupForX25519) {
  auto context = load(ecdsa());
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    ClientOptions made = onlyVersion(version);
    made.Groups = "P-384:P-521:P-256:X25519";
    TestClient client(made);
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server)) << server.failure();
    EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), NID_X25519);
  }
}

TEST_F(TlsSessionTest, AgreesOnAnApplicationProtocolOrRefuses) {
  struct Case {
    const char* Name;
    std::vector<std::string> Ours;
    std::vector<std::string> Theirs;
    const char* Expected;  // null: refused
  };
  const Case cases[] = {
      {"the default offer", {"http/1.1"}, {"http/1.1"}, "http/1.1"},
      {"no ALPN from the client", {"h2", "http/1.1"}, {}, "http/1.1"},
      {"ours preferred", {"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {"one in common", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {"nothing in common", {"http/1.1"}, {"h2", "spdy/3"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsContextOptions made = options(ecdsa());
    made.Protocols = c.Ours;
    auto context = load(made);
    ClientOptions client_options = clientOptions();
    client_options.Protocols = c.Theirs;
    TestClient client(client_options);
    TlsSession server = sessionOf(*context);
    bool done = client.handshakeWith(server);
    if (c.Expected == nullptr) {
      EXPECT_FALSE(done);
      EXPECT_EQ(server.alertSent().value_or(""), "no application protocol");
      EXPECT_EQ(client.alertReceived(), "no application protocol");
    } else {
      ASSERT_TRUE(done) << server.failure();
      EXPECT_EQ(server.applicationProtocol(), c.Expected);
    }
  }
}

TEST_F(TlsSessionTest, ReadsTheNameTheClientAskedForAndServesItTheOneCertificate) {
  auto context = load(ecdsa());
  for (const char* name : {"example.test", ""}) {
    SCOPED_TRACE(name);
    ClientOptions made;  // no host check: the certificate names localhost only
    made.ServerName = name;
    TestClient client(made);
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server)) << server.failure();
    EXPECT_EQ(server.serverName(), name);
    EXPECT_EQ(client.peerName(), "localhost");
  }
}

TEST_F(TlsSessionTest, WritesALargeReplyWholeInRecordsOfAtMost16KiB) {
  auto context = load(ecdsa());
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TestClient client(onlyVersion(version));
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server));
    client.read();  // the tickets

    std::string reply(100 * 1024, '\0');
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(server.write(reply).has_value());
    client.takeFrom(server);
    EXPECT_TRUE(server.pendingOutput().empty());
    auto records = recordsOf(client.lastTaken());
    // 16 KiB of plaintext each, with the cipher's few bytes on top.
    EXPECT_EQ(records.size(), 7u);
    for (auto [type, length] : records) {
      EXPECT_EQ(type, 23);  // application data
      EXPECT_LE(length, 16384u + 256u);
    }
    EXPECT_EQ(client.read(), reply);
  }
}

TEST_F(TlsSessionTest, SendsAndReportsCloseNotifyApartFromABareEnd) {
  auto context = load(ecdsa());
  {
    TestClient client(clientOptions());
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server));
    server.shutdown();
    client.takeFrom(server);
    int stop = 0;
    client.read(&stop);
    EXPECT_EQ(stop, SSL_ERROR_ZERO_RETURN);
    EXPECT_FALSE(server.write("after close").has_value());
  }
  {
    TestClient client(clientOptions());
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server));
    client.write("last words");
    client.shutdown();
    client.giveTo(server);
    char buffer[64];
    TlsRead read = server.read(buffer);
    ASSERT_EQ(read.State, TlsReadState::Data);
    EXPECT_EQ(std::string(buffer, read.Bytes), "last words");
    EXPECT_EQ(server.read(buffer).State, TlsReadState::Closed);
    EXPECT_EQ(server.read(buffer).State, TlsReadState::Closed);
    // The reply to a close_notify is one.
    server.shutdown();
    client.takeFrom(server);
    EXPECT_EQ(recordsOf(client.lastTaken()).size(), 1u);
  }
  {
    TestClient client(clientOptions());
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server));
    char buffer[64];
    EXPECT_EQ(server.read(buffer).State, TlsReadState::WantsInput);
    server.receiveEnd();
    EXPECT_EQ(server.read(buffer).State, TlsReadState::Truncated);
  }
}

TEST_F(TlsSessionTest, IsIdleOnlyWithNothingToSendAndNothingReceivedUnread) {
  auto context = load(ecdsa());
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TestClient client(onlyVersion(version));
    TlsSession server = sessionOf(*context);
    ASSERT_TRUE(client.handshakeWith(server));
    client.read();
    EXPECT_TRUE(server.idle());

    // A record that has come in part: first unread, then held by the
    // library as a record's beginning.
    client.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    char block[4096];
    const int n = BIO_read(SSL_get_wbio(client.ssl()), block, sizeof block);
    ASSERT_GT(n, 10);
    const std::string wire(block, static_cast<size_t>(n));
    server.receive(std::string_view(wire).substr(0, 7));
    EXPECT_FALSE(server.idle());
    char into[8];
    EXPECT_EQ(server.read(into).State, TlsReadState::WantsInput);
    EXPECT_FALSE(server.idle());
    // Whole, then read in part: the plaintext left is still held.
    server.receive(std::string_view(wire).substr(7));
    TlsRead first = server.read(into);
    ASSERT_EQ(first.State, TlsReadState::Data);
    EXPECT_FALSE(server.idle());
    std::string plaintext(into, first.Bytes);
    for (TlsRead next = server.read(into); next.State == TlsReadState::Data; next = server.read(into)) {
      plaintext.append(into, next.Bytes);
    }
    EXPECT_EQ(plaintext, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(server.idle());

    // A reply not yet sent.
    ASSERT_TRUE(server.write("HTTP/1.1 200 OK\r\n\r\n").has_value());
    EXPECT_FALSE(server.idle());
    client.takeFrom(server);
    EXPECT_TRUE(server.idle());
  }
}

TEST_F(TlsSessionTest, FailsCleanlyOnWhatIsNotTls) {
  struct Case {
    const char* Name;
    std::string Input;
    const char* Reason;
  };
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "plain HTTP"},
      {"a short plain HTTP start", "GET / HTTP/1.1\r\n", "plain HTTP"},
      {"garbage", std::string("\x16\x03\x01\x00\x04zzzz", 9), "handshake failed"},
      {"a record too long", std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x'), "handshake failed"},
  };
  auto context = load(ecdsa());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsSession server = sessionOf(*context);
    server.receive(c.Input);
    EXPECT_EQ(server.handshake(), HandshakeProgress::Failed);
    EXPECT_NE(server.failure().find(c.Reason), std::string::npos) << server.failure();
    char buffer[16];
    EXPECT_EQ(server.read(buffer).State, TlsReadState::Failed);
  }
  TlsSession cut = sessionOf(*context);
  cut.receive(std::string("\x16\x03\x01", 3));
  EXPECT_EQ(cut.handshake(), HandshakeProgress::WantsInput);
  cut.receiveEnd();
  EXPECT_EQ(cut.handshake(), HandshakeProgress::Failed);
  EXPECT_EQ(cut.failure(), "the input ended during the handshake");
}

TEST_F(TlsSessionTest, ResumesWithATicketOnBothVersionsOnlyWhenTicketsAreOn) {
  for (bool tickets : {true, false}) {
    TlsContextOptions made = options(ecdsa());
    made.Tickets = tickets;
    auto context = load(made);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(std::string(tickets ? "tickets on, " : "tickets off, ") + std::to_string(version));
      ClientOptions client_options = clientOptions();
      client_options.MinVersion = client_options.MaxVersion = version;
      UniqueSession session = connectAndKeepSession(*context, client_options);
      if (!tickets) {
        // TLS 1.2 hands out a session id, which nothing on the server keeps.
        if (version == TLS1_3_VERSION) {
          EXPECT_EQ(session, nullptr);
        }
        if (session) {
          EXPECT_FALSE(SSL_SESSION_has_ticket(session.get()));
        }
      }
      if (!session) continue;
      client_options.Session = session.get();
      bool resumed = false;
      connectAndKeepSession(*context, client_options, &resumed);
      EXPECT_EQ(resumed, tickets);
    }
  }
}

// A random source that counts its draws and can be made to fail.
class CountingRandom : public RandomSource {
 public:
  Result<void> fill(void* buffer, size_t size) override {
    ++draws;
    if (failing) return fail("no randomness today");
    return systemRandom().fill(buffer, size);
  }
  int draws = 0;
  bool failing = false;
};

TEST_F(TlsSessionTest, RotatesTicketKeysOnTheClockAndAcceptsTheOldOnesForATicketsLifetime) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    now_ = std::chrono::system_clock::now();
    CountingRandom random;
    TlsContextOptions made = options(ecdsa());
    made.Random = &random;
    auto context = load(made);
    ClientOptions client_options = clientOptions();
    client_options.MinVersion = client_options.MaxVersion = version;
    // Whether `with` resumes; the session the client comes away with in
    // `kept`.
    auto resumes = [&](SSL_SESSION* with, UniqueSession* kept = nullptr) {
      ClientOptions again = client_options;
      again.Session = with;
      bool resumed = false;
      UniqueSession after = connectAndKeepSession(*context, again, &resumed);
      if (kept != nullptr) *kept = std::move(after);
      return resumed;
    };

    const auto start = now_;
    UniqueSession first = connectAndKeepSession(*context, client_options);
    ASSERT_TRUE(first);
    EXPECT_EQ(random.draws, 1);  // the first key, made for the first ticket

    now_ = start + kTicketKeyRotation - std::chrono::seconds(1);
    EXPECT_TRUE(resumes(first.get()));
    EXPECT_EQ(random.draws, 1);

    // Past the rotation the next ticket brings a new key; the first one
    // still opens its tickets, and a client that shows one gets a ticket
    // under the new key.
    now_ = start + kTicketKeyRotation;
    UniqueSession second = connectAndKeepSession(*context, client_options);
    EXPECT_EQ(random.draws, 2);
    UniqueSession renewed;
    EXPECT_TRUE(resumes(first.get(), &renewed));
    EXPECT_TRUE(resumes(second.get()));

    // Once the first key's tickets have lived their lifetime it is forgotten.
    now_ = start + kTicketKeyRotation + kTicketLifetime;
    EXPECT_FALSE(resumes(first.get()));
    EXPECT_TRUE(resumes(second.get()));
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(resumes(renewed.get()));

    // Without randomness for a new key no ticket is issued, and the
    // handshake still succeeds.
    now_ = start + 10 * kTicketKeyRotation;
    random.failing = true;
    EXPECT_EQ(connectAndKeepSession(*context, client_options), nullptr);
  }
}

TEST_F(TlsSessionTest, ResumesAcrossAReloadAndMovesBetweenThreadsMidHandshake) {
  auto context = load(ecdsa());
  UniqueSession session = connectAndKeepSession(*context, clientOptions());
  ASSERT_TRUE(context->reload().has_value());

  ClientOptions again = clientOptions();
  again.Session = session.get();
  TestClient client(again);
  TlsSession server = sessionOf(*context);
  // The first flight on one thread, the rest on another: nothing of the
  // session stays with the thread that began it.
  ASSERT_EQ(SSL_do_handshake(client.ssl()), -1);
  client.giveTo(server);
  std::thread([&] { EXPECT_EQ(server.handshake(), HandshakeProgress::WantsInput); }).join();
  client.takeFrom(server);
  ASSERT_TRUE(client.handshakeWith(server)) << server.failure();
  EXPECT_TRUE(server.resumed());
}

TEST_F(TlsSessionTest, ServesConcurrentHandshakesOnSeveralThreadsThroughReloads) {
  auto context = load(ecdsa());
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        TestClient client(clientOptions());
        TlsSession server = sessionOf(*context);
        if (client.handshakeWith(server)) ++done;
      }
    });
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(context->reload().has_value());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 40);
}

}  // namespace
}  // namespace encore::testing_support
