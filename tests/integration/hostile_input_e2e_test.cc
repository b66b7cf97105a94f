// Hostile and odd input against the real binary over raw sockets: framing
// and desync vectors, control bytes, odd request targets, pipelining, the
// header block limit, chunked bodies that lie and Range headers with
// thousands of ranges. Each gets its exact answer, and afterwards the same
// process still serves a health request.
#include <gtest/gtest.h>
#include <algorithm>
#include <charconv>
#include <functional>
#include <thread>

#include "support/process_sockets.h"
#include "support/refused_heads.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using namespace std::string_literals;
using testing_support::Client;
using testing_support::maskDate;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHealthBody = R"({"message":"Backend API service is running","status":"ok"})";
const std::string kHealthReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n\r\n" +
    kHealthBody;
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 18\r\n\r\n";
const std::string kNotFoundReply = kNotFoundHead + "404 page not found";

// The listener's own refusals.
const std::string kServerHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
const std::string kPlain400 = "HTTP/1.1 400 Bad Request" + kServerHeaders + "400 Bad Request";

const std::string kInvalidUploadReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\n"
    R"({"error":"Invalid metrics data"})";

constexpr size_t kHeadLimit = 1048576 + 4096;
constexpr size_t kTrackSize = 1000000;

// A host without MIME database files, so the track is "audio/mpeg" by its
// "ID3" start whatever this machine has installed.
const std::map<std::string, std::string> kNoMimeFiles = {{"ENCORE_MIME_GLOBS", ""}, {"ENCORE_MIME_TYPES", ""}};

std::string headOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// The value of header `name` in a reply head, or "".
std::string headerValue(const std::string& reply, const std::string& name) {
  std::string head = headOf(reply);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string postRoot(const std::string& extraHeaders, const std::string& body = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Over clear text and over TLS: what TLS carries is read as the same bytes.
class HostileInputTest : public testing::TestWithParam<Transport> {
 protected:
  HostileInputTest() {
    track_ = "ID3" + std::string(kTrackSize - 3, '\0');
    for (size_t i = 3; i < track_.size(); ++i) track_[i] = static_cast<char>(i * 7 + i / 251);
    dir_.writeFile("assets/music/track.mp3", track_);
  }

  void TearDown() override {
    // Whatever came before, the process still answers, and nothing escaped
    // to the panic handler.
    EXPECT_EQ(maskDate(server_->exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n"
              "Connection: close\r\n\r\n" +
                  kHealthBody);
    EXPECT_EQ(server_->standardError().find("panic"), std::string::npos) << server_->standardError();
  }

  // Sends `request` on a new connection and reads to its end; the server
  // must close the connection.
  std::string exchangeToClose(std::string_view request, bool halfClose = false) {
    Client client(*server_);
    client.send(request);
    if (halfClose) client.shutdownSend();
    std::string reply = client.readToClose(std::chrono::seconds(10));
    EXPECT_TRUE(client.closedByServer(std::chrono::milliseconds(0))) << "the server kept the connection open";
    return maskDate(reply);
  }

  // The multipart/byteranges body that `ranges` (first byte, length) of the
  // track must produce with `boundary`.
  std::string multipartBody(const std::vector<std::pair<size_t, size_t>>& ranges, const std::string& boundary) const {
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      auto [first, length] = ranges[i];
      body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
              std::to_string(first + length - 1) + "/" + std::to_string(kTrackSize) +
              "\r\nContent-Type: audio/mpeg\r\n\r\n" + track_.substr(first, length);
    }
    return body + "\r\n--" + boundary + "--\r\n";
  }

  TempDir dir_;
  std::string track_;
  std::unique_ptr<ServerProcess> server_ =
      std::make_unique<ServerProcess>(dir_.path(), testing_support::overTransport(GetParam(), kNoMimeFiles));
};
ENCORE_OVER_BOTH_TRANSPORTS(HostileInputTest);

TEST_P(HostileInputTest, FramingAndSyntaxAttacksAreRefusedAndClosed) {
  // Each behind a request served on the same connection, so that a refusal
  // is seen to come in turn and to end the connection before the request
  // sent after it is read.
  for (const auto& c : testing_support::refusedHeads()) {
    SCOPED_TRACE(c.Name);
    Client client(*server_);
    client.send(kHealthRequest + c.Request + testing_support::kRequestAfterRefusal);
    EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
    EXPECT_EQ(client.readToClose(std::chrono::seconds(10)), c.Reply);
    EXPECT_TRUE(client.closedByServer(std::chrono::milliseconds(0))) << "the server kept the connection open";
  }
}

TEST_P(HostileInputTest, ToleratedVariantsKeepTheConnectionInStep) {
  // Each is served as written, on one connection: a body framed wrongly
  // would turn the next request into garbage.
  const struct {
    const char* name;
    std::string request;
    std::string want;
  } kCases[] = {
      {"padded length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length:   5  \r\n\r\nhello", kNotFoundReply},
      {"length with leading zeros", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 005\r\n\r\nhello",
       kNotFoundReply},
      {"padded coding in another case, with extensions and a trailer",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n"
       "5;name=value;q=\"a;b\"\r\nhello\r\n0;last\r\nTrailer-Field: x\r\n\r\n",
       kNotFoundReply},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", kHealthReply},
      {"mixed line ends", "GET /health HTTP/1.1\r\nHost: x\nX: y\r\n\n", kHealthReply},
      {"bytes above 0x7F in a value", "GET /health HTTP/1.1\r\nHost: x\r\nX: \x80\xff\r\n\r\n", kHealthReply},
      {"HTTP/2 upgrade offer is ignored",
       "GET /health HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
       kHealthReply},
      {"absolute form", "GET http://example.org/health HTTP/1.1\r\nHost: other\r\n\r\n", kHealthReply},
      {"absolute form, upper-case scheme, user information, port and query",
       "GET HTTP://user:pw@example.org:80/health?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", kHealthReply},
      {"absolute form with an IPv6 literal", "GET http://[::1]:8080/health HTTP/1.1\r\nHost: other\r\n\r\n",
       kHealthReply},
      {"absolute form without a path", "GET http://example.org HTTP/1.1\r\nHost: other\r\n\r\n", kNotFoundReply},
      {"escaped letter", "GET /heal%74h HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply},
      {"escaped question mark", "GET /health%3Fx HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundReply},
      {"escaped NUL", "GET /health%00 HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundReply},
      {"escaped dot segments", "GET /%2e%2e/health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundReply},
      {"escaped slash", "GET /%2Fhealth HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundReply},
      {"escaped line break stays in the path", "GET /%0d%0aX:%20y HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundReply},
      {"broken escape in the query", "GET /health?%zz HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply},
  };
  Client client(*server_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client.send(c.request);
    EXPECT_EQ(maskDate(client.readReply()), c.want);
  }
  EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(50)));
}

TEST_P(HostileInputTest, UserInformationIsNoPartOfTheHost) {
  // The same-host rule of the cross-origin stage compares the Origin with
  // the request's host: a host that kept "user@" would turn this request
  // into a foreign one and refuse it.
  std::string reply = exchangeToClose(
      "GET http://user@svc:8080/health HTTP/1.1\r\nHost: x\r\nOrigin: http://svc:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(reply.find("Access-Control"), std::string::npos);
}

TEST_P(HostileInputTest, AHostInTheTargetGetsTheAnswerItGetsInTheHostHeader) {
  for (std::string host : {"[::1x]", "a%zz"}) {
    SCOPED_TRACE(host);
    const std::string inHeader = exchangeToClose("GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(inHeader, "HTTP/1.1 400 Bad Request: malformed Host header" + kServerHeaders +
                            "400 Bad Request: malformed Host header");
    EXPECT_EQ(exchangeToClose("GET http://" + host + "/health HTTP/1.1\r\nHost: x\r\n\r\n"), inHeader);
  }
}

TEST_P(HostileInputTest, ControlBytesInThePathCannotForgeLogLines) {
  std::string reply =
      exchangeToClose("GET /%0d%0a[ENCORE]%20forged%00%1b[31m%ff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  // One line per access-log stage, the path escaped inside its quotes.
  std::string output = server_->waitForOutputLines(2);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
  EXPECT_EQ(output.find_first_of("\r\x1b"s + '\0'), std::string::npos) << output;
  size_t first = output.find(R"( "/\r\n[ENCORE] forged\x00\x1b[31m\xff")"
                             "\n");
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_NE(output.find(R"( "/\r\n[ENCORE] forged\x00\x1b[31m\xff")"
                        "\n",
                        first + 1),
            std::string::npos)
      << output;
}

TEST_P(HostileInputTest, Http10TransferEncodingIsIgnoredAndClosesTheConnection) {
  // The length frames the body ("GET " of an upload: not a valid one, so a
  // random track). A proxy that reads the coding instead would take the rest
  // for a request of its own: it is never served, and the connection closes
  // after the reply, which says so.
  const std::string upload =
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
      "GET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  std::string reply = exchangeToClose(upload);
  EXPECT_EQ(headerValue(reply, "Connection"), "close") << headOf(reply);
  EXPECT_TRUE(bodyOf(reply) == track_) << headOf(reply);
  // Without a length the body is empty, and the chunk that follows is not
  // read as the next request.
  EXPECT_EQ(exchangeToClose("POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n0\r\n\r\n"),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\n404 page not found");
  // Nothing reached a route but the two requests themselves.
  const std::string output = server_->waitForOutputLines(4);
  EXPECT_EQ(output.find("/smuggled"), std::string::npos) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 4) << output;
}

TEST_P(HostileInputTest, LyingChunkedUploadsAreInvalid) {
  const std::string start = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string body;
    std::string log;
  } kCases[] = {
      {"size that overflows 64 bits", "fffffffffffffffff\r\nabc", "malformed chunked encoding"},
      {"size far beyond any body", "ffffffffffffffffffffffffffffffff\r\n", "malformed chunked encoding"},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"hexadecimal prefix", "0x5\r\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"extension beyond the line limit", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "chunk size line too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeToClose(start + c.body), kInvalidUploadReply);
    EXPECT_NE(server_->waitForError(c.log).find("Error reading metrics: " + c.log + "\n"), std::string::npos);
  }

  // The last chunk never comes and the peer half-closes.
  EXPECT_EQ(exchangeToClose(start + "5\r\nhello\r\n", true), kInvalidUploadReply);
  EXPECT_NE(server_->waitForError("unexpected EOF").find("Error reading metrics: unexpected EOF\n"), std::string::npos);

  // A size that fits but is never meant: reading stops at the upload limit.
  std::string reply = exchangeToClose(start + "7ffffffffffffff\r\n" + std::string(1100000, 'a'));
  EXPECT_EQ(reply,
            "HTTP/1.1 413 Content Too Large\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
            "Content-Length: 36\r\nConnection: close\r\n\r\n"
            R"({"error":"Metrics upload too large"})");

  // Extensions and a trailer do not stop a good upload.
  Client client(*server_);
  client.send(start + "0;ext=\"v\"\r\nTrailer-Field: x\r\n\r\n");
  std::string served = client.readReply();
  EXPECT_EQ(served.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(bodyOf(served) == track_);
}

TEST_P(HostileInputTest, PipelinedRequestsOfEveryKindInOnePacket) {
  Client client(*server_);
  client.send(postRoot("Range: bytes=0-9\r\n") +                                                               //
              "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" +                                                      //
              "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +  //
              "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n" +                                                     //
              "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" +                                                        //
              postRoot("Range: bytes=-4\r\n") + "\r\n" +                        // with a stray line end after the body
              "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" +  //
              "GET /never-answered HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string range = client.readReply();
  EXPECT_EQ(range.substr(0, 28), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(headerValue(range, "Content-Range"), "bytes 0-9/1000000");
  EXPECT_TRUE(bodyOf(range) == track_.substr(0, 10));
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
  EXPECT_EQ(maskDate(client.readReply()), kNotFoundReply);
  EXPECT_EQ(maskDate(client.readReply(true)), kNotFoundHead);
  EXPECT_EQ(maskDate(client.readReply()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  std::string suffix = client.readReply();
  EXPECT_EQ(headerValue(suffix, "Content-Range"), "bytes 999996-999999/1000000");
  EXPECT_TRUE(bodyOf(suffix) == track_.substr(999996));
  EXPECT_EQ(maskDate(client.readReply()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n"
            "Connection: close\r\n\r\n" +
                kHealthBody);
  EXPECT_EQ(client.readToClose(), "");
}

TEST_P(HostileInputTest, Http2PrefaceGetsTheNotFoundReplyAndTheConnectionEnds) {
  // The preface is followed by a SETTINGS frame, as a client with prior
  // knowledge sends it; the frame must not be read as a request.
  EXPECT_EQ(exchangeToClose("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"s),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\n404 page not found");
}

TEST_P(HostileInputTest, HeaderBlockAtAndJustOverTheLimit) {
  const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\n";
  const std::string end = "\r\n";
  // One long line, and tens of thousands of short ones.
  auto oneLine = [&](size_t size) {
    std::string head = start + "X: ";
    return head + std::string(size - head.size() - 2 - end.size(), 'v') + "\r\n" + end;
  };
  auto manyLines = [&](size_t size) {
    std::string head = start;
    for (int i = 0; head.size() + 64 < size; ++i) head += "X-" + std::to_string(i) + ": value\r\n";
    return head + "Y: " + std::string(size - head.size() - 5 - end.size(), 'v') + "\r\n" + end;
  };
  using Builder = std::function<std::string(size_t)>;
  for (const Builder& build : {Builder(oneLine), Builder(manyLines)}) {
    std::string atLimit = build(kHeadLimit);
    ASSERT_EQ(atLimit.size(), kHeadLimit);
    Client client(*server_);
    client.send(atLimit);
    EXPECT_EQ(maskDate(client.readReply(false, std::chrono::seconds(20))), kHealthReply);
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(client.readReply()), kHealthReply);

    std::string over = build(kHeadLimit + 1);
    ASSERT_EQ(over.size(), kHeadLimit + 1);
    EXPECT_EQ(exchangeToClose(over),
              "HTTP/1.1 431 Request Header Fields Too Large" + kServerHeaders + "431 Request Header Fields Too Large");
    // The server ends its side after the reply (over TLS: close_notify,
    // then the end) and waits a while for the client's, taking in what the
    // client still sends: a close at once would answer that with a reset,
    // which can destroy the reply before the client has read it.
    Client refused(*server_);
    refused.send(over);
    EXPECT_TRUE(refused.readReply().starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(refused.closedByServer(std::chrono::seconds(5)));
    EXPECT_EQ(refused.endError(), 0);
    EXPECT_EQ(refused.closeNotifyReceived(), GetParam() == Transport::Tls);
    refused.send(std::string(100000, 'x'));
    const auto connection = testing_support::acceptedConnection(server_->pid(), server_->port(), refused.localPort());
    EXPECT_TRUE(connection.has_value()) << "closed without waiting for the client's end";
  }
}

// A head of a hundred thousand fields takes its loop milliseconds to take
// in. With a single loop, three such heads finish arriving, and then a
// health request on another connection: that request is answered while the
// loop is still taking in the big heads, before the last of them, rather
// than after all three. The access log's order shows it.
TEST(ManyFieldsE2eTest, TheLoopServesOtherConnectionsWhileItTakesInHeadsOfManyFields) {
  for (const char* ring : {"on", "off"}) {
    SCOPED_TRACE(ring);
    TempDir dir;
    ServerProcess server(dir.path(), {{"ENCORE_LOOPS", "1"}, {"ENCORE_IO_URING", ring}});
    Client probe(server.port());
    probe.send(kHealthRequest);
    ASSERT_EQ(maskDate(probe.readReply()), kHealthReply);  // accepted and served once: it waits in the loop

    std::vector<std::unique_ptr<Client>> big;
    for (int i = 0; i < 3; ++i) {
      std::string head = "GET /big-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n";
      for (int field = 0; field < 100000; ++field) {
        char name[8];  // in base 36, to keep the head within the limit
        head += "X" + std::string(name, std::to_chars(name, name + sizeof name, field, 36).ptr) + ":y\r\n";
      }
      big.push_back(std::make_unique<Client>(server.port()));
      big.back()->send(head);  // all but the empty line that ends it
    }
    // Every byte sent so far has been read by the server.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          size_t unread = 0;
          for (const auto& socket : testing_support::tcpSocketsOf(server.pid())) unread += socket.UnreadBytes;
          return unread == 0;
        },
        std::chrono::seconds(10)));

    for (auto& client : big) client->send("\r\n");
    probe.send(kHealthRequest);
    EXPECT_EQ(maskDate(probe.readReply()), kHealthReply);
    for (auto& client : big) EXPECT_EQ(maskDate(client->readReply(false, std::chrono::seconds(20))), kNotFoundReply);

    // Two lines a request, one for each access-log stage: the probe's second
    // request has the third and fourth "/health" lines.
    const std::string log = server.waitForOutputLines(2 * 5);
    size_t laterHealth = 0;
    for (int i = 0; i < 3 && laterHealth != std::string::npos; ++i) laterHealth = log.find("/health", laterHealth + 1);
    ASSERT_NE(laterHealth, std::string::npos) << log;
    size_t bigLinesBefore = 0;
    for (size_t at = log.find("/big-"); at < laterHealth; at = log.find("/big-", at + 1)) ++bigLinesBefore;
    EXPECT_LE(bigLinesBefore / 2, 1u) << "big heads served before the probe\n" << log;
  }
}

// Clients that each send most of a head and stop hold its bytes; over the
// budget of all such bytes, one of them is closed so that the rest fit, and
// the others go on as before.
class HeadBudgetE2eTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(HeadBudgetE2eTest);

TEST_P(HeadBudgetE2eTest, UnfinishedHeadsOverTheBudgetLoseTheirConnections) {
  for (const char* ring : {"on", "off"}) {
    SCOPED_TRACE(ring);
    TempDir dir;
    ServerProcess server(dir.path(), testing_support::overTransport(
                                         GetParam(), {{"ENCORE_HEAD_BUDGET_MIB", "1"}, {"ENCORE_IO_URING", ring}}));
    const std::string partOfAHead = "GET /" + std::string(400 * 1024, 'a');
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(server));
      clients.back()->send(partOfAHead);
    }
    // 1.2 MiB in all: one of them goes, which brings the rest under 1 MiB.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          return std::count_if(clients.begin(), clients.end(),
                               [](auto& client) { return client->closedByServer(std::chrono::milliseconds(20)); }) == 1;
        },
        std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int served = 0;
    for (auto& client : clients) {
      if (client->closedByServer(std::chrono::milliseconds(20))) continue;
      client->send(" HTTP/1.1\r\nHost: x\r\n\r\n");
      served += client->readReply().starts_with("HTTP/1.1 404 Not Found") ? 1 : 0;
    }
    EXPECT_EQ(served, 2);
    // The line names the bytes that the one closed held when it went.
    const std::string log = server.standardError();
    EXPECT_NE(log.find(" http: closed 1 connections holding "), std::string::npos) << log;
    EXPECT_NE(
        log.find(" bytes of unfinished request heads: over the budget of 1048576 bytes (ENCORE_HEAD_BUDGET_MIB)\n"),
        std::string::npos)
        << log;
  }
}

TEST_P(HostileInputTest, ThousandsOfRanges) {
  Client client(*server_);
  auto request = [&](const std::string& range) {
    client.send(postRoot("Range: " + range + "\r\n"));
    std::string reply = client.readReply(false, std::chrono::seconds(30));
    // The declared length is what arrived, whatever the shape of the body.
    EXPECT_EQ(headerValue(reply, "Content-Length"), std::to_string(bodyOf(reply).size()));
    return reply;
  };
  auto boundaryOf = [](const std::string& reply) {
    std::string type = headerValue(reply, "Content-Type");
    EXPECT_EQ(type.substr(0, 31), "multipart/byteranges; boundary=");
    return type.substr(31);
  };

  // Thousands of tiny ranges, apart: one part each, in the order given.
  {
    std::string value = "bytes=";
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t i = 0; i < 5000; ++i) {
      size_t first = (i * 197) % (kTrackSize - 1);
      if (i != 0) value += ',';
      value.append(std::to_string(first)).append(1, '-').append(std::to_string(first + (i % 2)));
      ranges.emplace_back(first, 1 + i % 2);
    }
    std::string reply = request(value);
    EXPECT_EQ(reply.substr(0, 28), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(bodyOf(reply) == multipartBody(ranges, boundaryOf(reply)));
  }

  // Overlapping ranges that add up to no more than the file: all of them,
  // neither merged nor reordered.
  {
    std::string value = "bytes=500-599";
    std::vector<std::pair<size_t, size_t>> ranges = {{500, 100}};
    for (int i = 1; i < 1000; ++i) {
      value += i % 2 ? ",0-99" : ",500-599";
      ranges.emplace_back(i % 2 ? 0 : 500, 100);
    }
    std::string reply = request(value);
    EXPECT_EQ(reply.substr(0, 28), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(bodyOf(reply) == multipartBody(ranges, boundaryOf(reply)));
  }

  // Overlapping ranges adding up to more than the file: the whole file once.
  {
    std::string value = "bytes=0-999";
    for (int i = 1; i < 2000; ++i) value += ",0-999";
    std::string reply = request(value);
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(headerValue(reply, "Content-Range"), "");
    EXPECT_TRUE(bodyOf(reply) == track_);
  }

  // Fifty thousand one-byte ranges, close to the header block limit.
  {
    std::string value = "bytes=0-0";
    for (size_t i = 1; i < 50000; ++i) {
      value.append(1, ',').append(std::to_string(i * 19)).append(1, '-').append(std::to_string(i * 19));
    }
    std::string reply = request(value);
    EXPECT_EQ(reply.substr(0, 28), "HTTP/1.1 206 Partial Content");
    std::string boundary = boundaryOf(reply);
    std::string body = bodyOf(reply);
    size_t parts = 0;
    for (size_t at = body.find("--" + boundary + "\r\n"); at != std::string::npos;
         at = body.find("--" + boundary + "\r\n", at + 1)) {
      ++parts;
    }
    EXPECT_EQ(parts, 50000u);
    EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n"));
  }

  // Empty elements by the thousand around one range: a single part.
  {
    std::string reply = request("bytes=" + std::string(100000, ',') + "10-19" + std::string(1000, ','));
    EXPECT_EQ(headerValue(reply, "Content-Range"), "bytes 10-19/1000000");
    EXPECT_TRUE(bodyOf(reply) == track_.substr(10, 10));
  }

  // Numbers at and beyond the 64-bit edge.
  const std::string kRefused =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 14\r\n\r\ninvalid range\n";
  EXPECT_EQ(maskDate(request("bytes=0-99999999999999999999")), kRefused);
  EXPECT_EQ(maskDate(request("bytes=-99999999999999999999")), kRefused);
  EXPECT_EQ(maskDate(request("bytes=9223372036854775807-")),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: X\r\n"
            "Content-Length: 33\r\n\r\ninvalid range: failed to overlap\n");
  std::string wide = request("bytes=-9223372036854775807");
  EXPECT_EQ(headerValue(wide, "Content-Range"), "bytes 0-999999/1000000");
  EXPECT_TRUE(bodyOf(wide) == track_);
  // Every one of these left the connection usable.
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
}

}  // namespace
}  // namespace encore
