#include "server/http1/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "common/unique_fd.h"
#include "http1/memory_stream.h"
#include "server/pipeline/reply_writer.h"
#include "support/function_handler.h"
#include "support/refused_heads.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/truncate_once.h"

namespace encore {
namespace {

using testing_support::FunctionHandler;
using testing_support::maskDate;
using testing_support::MemoryStream;

// Whether the loop would start a task for what the connection has buffered.
bool isReady(HttpConnection& connection) {
  connection.examineInput();
  return connection.state() == SessionState::Ready;
}

// Reads until a read returns zero bytes, which marks the end of the body. On an error the marker
// is appended to what came before, so a test sees both, as in "abc<error: unexpected EOF>".
std::string readAll(BodyReader& body) {
  std::string out;
  char buffer[3];  // small on purpose: bodies are read in many pieces
  for (;;) {
    auto n = body.read(buffer, sizeof buffer);
    if (!n) return out + "<error: " + n.error().Message + ">";
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Closed tells a connection that the server ended from one whose input simply ran out. Unread
// counts the input bytes that the engine did not take from the stream.
struct Served {
  std::string Output;
  bool Closed;
  size_t Unread;
};

// The default piece of 1 MiB hands over nearly every input here in one read. The date is masked
// because it changes from run to run, and without that the exact comparisons could not hold.
Served serve(const std::string& input, RequestHandler& handler, size_t pieceSize = 1 << 20) {
  MemoryStream stream(input, pieceSize);
  serveConnection(stream, handler);
  return {maskDate(stream.output()), stream.closed(), stream.unread()};
}

const char* const kHealthBody = R"({"message":"Backend API service is running","status":"ok"})";

FunctionHandler healthHandler() {
  return FunctionHandler([](Request&, ResponseSink& reply) {
    reply.headers().set("Content-Type", "application/json; charset=utf-8");
    reply.writeHeader(200);
    (void)reply.write(kHealthBody);
  });
}

// The handler's own header comes first and the server's Date and Content-Length follow. The length
// is that of kHealthBody, 58 bytes, so a change to that text must be made here too.
const std::string kHealthReply = std::string(
                                     "HTTP/1.1 200 OK\r\n"
                                     "Content-Type: application/json; charset=utf-8\r\n"
                                     "Date: X\r\n"
                                     "Content-Length: 58\r\n\r\n") +
                                 kHealthBody;

TEST(ConnectionTest, PipelinedRequestsAreServedInOrderWhateverTheSplit) {
  const std::string input =
      "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /health HTTP/1.1\nHost: a\n\n"  // bare LF line ends are accepted
      "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  // A piece of 1 splits each line end and each head across reads, while 1 << 20 delivers the three
  // requests together. The replies must be the same either way.
  for (size_t piece : {1, 2, 7, 64, 1 << 20}) {
    SCOPED_TRACE(piece);
    FunctionHandler handler = healthHandler();
    Served served = serve(input, handler, piece);
    EXPECT_EQ(served.Output, kHealthReply + kHealthReply + kHealthReply);
    EXPECT_FALSE(served.Closed);  // the peer went away first
  }
}

TEST(ConnectionTest, RequestFieldsAreParsed) {
  Request seen;
  FunctionHandler handler([&](Request& request, ResponseSink&) {
    seen.Method = request.Method;
    seen.Target = request.Target;
    seen.Scheme = request.Scheme;
    seen.Path = request.Path;
    seen.RawQuery = request.RawQuery;
    seen.Host = request.Host;
    seen.RemoteAddr = request.RemoteAddr;
    seen.Headers = request.Headers;
  });
  serve("GET /%68ealth?x=1%20 HTTP/1.1\r\nHost: svc:8080\r\nX-A: 1\r\nx-a:  2 \r\n\r\n", handler);
  EXPECT_EQ(seen.Path, "/health");
  EXPECT_EQ(seen.RawQuery, "x=1%20");
  EXPECT_EQ(seen.Target, "/%68ealth?x=1%20");
  EXPECT_EQ(seen.Host, "svc:8080");
  EXPECT_EQ(seen.RemoteAddr, "192.0.2.1:4321");
  EXPECT_FALSE(seen.Headers.contains("Host"));
  ASSERT_NE(seen.Headers.find("X-A"), nullptr);
  EXPECT_EQ(*seen.Headers.find("X-A"), (HeaderMap::Values{"1", "2"}));

  serve("POST http://Example.org:81 HTTP/1.1\r\nHost: other\r\n\r\n", handler);
  EXPECT_EQ(seen.Scheme, "http");
  EXPECT_EQ(seen.Host, "Example.org:81");
  EXPECT_EQ(seen.Path, "");
}

TEST(ConnectionTest, ReplyFraming) {
  const struct {
    const char* name;
    std::string request;
    std::function<void(Request&, ResponseSink&)> handler;
    std::string want;
    bool closed;
  } kCases[] = {
      {"empty body gets Content-Length 0", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", [](Request&, ResponseSink&) {},
       "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n", false},
      {"headers sorted, then the server's lines", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("vary", "Origin");
         r.headers().set("Access-Control-Allow-Origin", "http://x");
         r.headers().add("X-Two", "a\nb");
         r.headers().add("X-Two", "  padded  ");
         (void)r.write("hi");
       },
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: http://x\r\nVary: Origin\r\nX-Two: a b\r\n"
       "X-Two: padded\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi",
       false},
      {"204 carries no length and no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Length", "5");
         r.writeHeader(204);
         EXPECT_FALSE(r.write("x"));
       },
       "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n", false},
      {"304 drops Content-Type", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Type", "audio/mpeg");
         r.headers().set("Last-Modified", "x");
         r.writeHeader(304);
       },
       "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\nDate: X\r\n\r\n", false},
      {"HEAD with bytes written gets their length, no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Type", "text/plain");
         (void)r.write("404 page not found");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 18\r\n\r\n", false},
      {"HEAD without bytes gets no length", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", [](Request&, ResponseSink&) {},
       "HTTP/1.1 200 OK\r\nDate: X\r\n\r\n", false},
      {"body beyond 2048 bytes is chunked on HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Type", "text/plain");
         (void)r.write(std::string(2000, 'a'));
         (void)r.write(std::string(100, 'b'));
         (void)r.write("c");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nTransfer-Encoding: chunked\r\n\r\n834\r\n" +
           std::string(2000, 'a') + std::string(100, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n",
       false},
      {"body beyond 2048 bytes on HTTP/1.0 ends with the connection",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Type", "text/plain");
         (void)r.write(std::string(3000, 'a'));
       },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n\r\n" + std::string(3000, 'a'), true},
      {"a declared length is kept for a long body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Length", "3000");
         r.headers().set("Content-Type", "text/plain");
         (void)r.write(std::string(3000, 'a'));
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nContent-Type: text/plain\r\nDate: X\r\n\r\n" +
           std::string(3000, 'a'),
       false},
      {"a reply shorter than its declared length ends the connection", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) {
         r.headers().set("Content-Length", "10");
         r.headers().set("Content-Type", "text/plain");
         (void)r.write("short");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\nDate: X\r\n\r\nshort", true},
      {"HTTP/1.0 closes without a Connection line", "GET / HTTP/1.0\r\n\r\n",
       [](Request&, ResponseSink& r) { (void)r.write("x"); },
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx", true},
      {"HTTP/1.0 keep-alive with a known length stays open", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       [](Request&, ResponseSink& r) { r.headers().set("Content-Type", "text/plain"); },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"Transfer-Encoding on HTTP/1.0: framed by its length, then closed, and what follows is not served",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "GET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [](Request& request, ResponseSink& r) {
         EXPECT_EQ(readAll(*request.Body), "GET ");
         r.headers().set("Content-Type", "text/plain");
         (void)r.write("ok");
       },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       true},
      {"Transfer-Encoding on HTTP/1.0 without a length: no body, and no second request either",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       [](Request& request, ResponseSink&) { EXPECT_EQ(readAll(*request.Body), ""); },
       "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"Connection: close is answered in kind", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](Request&, ResponseSink&) {}, "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"a handler's Connection: close ends the connection", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](Request&, ResponseSink& r) { r.headers().set("Connection", "close"); },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FunctionHandler handler(c.handler);
    Served served = serve(c.request, handler);
    EXPECT_EQ(served.Output, c.want);
    EXPECT_EQ(served.Closed, c.closed);
  }
}

TEST(ConnectionTest, ChunkedRequestBodyIsDecodedWhateverTheSplit) {
  // The chunk sizes are hex: 4, then 5 with an extension that is ignored, then A for the ten bytes
  // of " in chunks". The trailer after the zero chunk must be consumed as well, or the next
  // request would start in the middle of it.
  const std::string input =
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "4\r\nWiki\r\n5;name=value\r\npedia\r\nA\r\n in chunks\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t piece : {1, 3, 1 << 20}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> bodies;
    FunctionHandler handler([&](Request& request, ResponseSink&) {
      // The body is read inside the handler, because it comes from the connection's input and the
      // next request follows directly behind it.
      bodies.push_back(request.Path + "=" + readAll(*request.Body));
      // The coding is reported in lower case although it was sent as "Chunked". The second request
      // has no coding, hence the exception for its path.
      EXPECT_TRUE(request.TransferEncoding == std::vector<std::string>{"chunked"} || request.Path == "/next");
    });
    serve(input, handler, piece);
    EXPECT_EQ(bodies, (std::vector<std::string>{"/echo=Wikipedia in chunks", "/next="}));
  }
}

TEST(ConnectionTest, BrokenChunkedBodiesFailTheRead) {
  // The rows end the data early, put other bytes where a chunk's line end belongs, or give a bad
  // size line. A bare LF is refused after a chunk size although request heads accept it. Seventeen
  // hex digits would need 68 bits.
  const struct {
    const char* body;
    const char* error;
  } kCases[] = {
      {"4\r\nWiki", "unexpected EOF"},
      {"4\r\nWikiXX0\r\n\r\n", "malformed chunked encoding"},
      {"zz\r\n", "malformed chunked encoding"},
      {"4\nWiki\r\n0\r\n\r\n", "malformed chunked encoding"},
      {"fffffffffffffffff\r\n", "malformed chunked encoding"},  // would overflow
      {"-1\r\n", "malformed chunked encoding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string seen;
    FunctionHandler handler([&](Request& request, ResponseSink&) { seen = readAll(*request.Body); });
    Served served =
        serve(std::string("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n") + c.body, handler);
    // The test searches instead of comparing whole strings, because good data can come before the
    // error, as in "Wiki<error: unexpected EOF>".
    EXPECT_NE(seen.find(std::string("<error: ") + c.error + ">"), std::string::npos) << seen;
    // Once the chunk structure is broken, nobody can tell where the next request starts, so the
    // connection cannot be reused.
    EXPECT_TRUE(served.Closed);
  }
}

TEST(ConnectionTest, ExpectContinueIsSentAtTheFirstRead) {
  std::string seen;
  FunctionHandler reader([&](Request& request, ResponseSink& reply) {
    seen = readAll(*request.Body);
    (void)reply.write("ok");
  });
  Served served = serve("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", reader);
  EXPECT_EQ(seen, "hello");
  // The interim reply is a complete head of its own and comes before the final one. It is caused
  // by the handler's first read.
  EXPECT_EQ(served.Output,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nok");
  EXPECT_FALSE(served.Closed);

  // A handler that refuses without reading: no "100 Continue", and the
  // connection ends because the body may or may not follow.
  FunctionHandler refuser([](Request&, ResponseSink& reply) { reply.writeHeader(403); });
  served = serve("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", refuser);
  EXPECT_EQ(served.Output, "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(served.Closed);
}

TEST(ConnectionTest, OtherExpectationsGet417) {
  // An expectation other than 100-continue is refused in both protocol versions before the handler
  // runs. The unread body byte is one more reason to close.
  for (const char* request : {"POST / HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx",
                              "POST / HTTP/1.0\r\nExpect: fast\r\nContent-Length: 1\r\n\r\nx"}) {
    SCOPED_TRACE(request);
    FunctionHandler handler([](Request&, ResponseSink&) {});
    Served served = serve(request, handler);
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(served.Closed);
    // The status line repeats the version of the request, so the expected text depends on which of
    // the two requests is being served.
    EXPECT_EQ(served.Output.substr(0, served.Output.find("\r\n")), std::string(request).find("1.0") != std::string::npos
                                                                       ? "HTTP/1.0 417 Expectation Failed"
                                                                       : "HTTP/1.1 417 Expectation Failed");
    EXPECT_NE(served.Output.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(served.Output.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  }
}

TEST(ConnectionTest, ContinueWithoutABodyToWaitForIsServedAsUsual) {
  // The three requests have an empty body, no body at all, and a version that knows no interim
  // replies. In each case the read must go on without "100 Continue" being sent.
  for (const char* request : {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
                              "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"}) {
    SCOPED_TRACE(request);
    FunctionHandler handler([](Request& r, ResponseSink&) { (void)readAll(*r.Body); });
    Served served = serve(request, handler);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(served.Output.find("100 Continue"), std::string::npos);
    // "HTTP/1.1" and "HTTP/1.0" are both 8 characters long, so position 8 means that the final
    // status line is the first thing sent.
    EXPECT_EQ(served.Output.find(" 200 OK\r\n"), 8u);
  }
}

TEST(ConnectionTest, UnreadBodiesAreDrainedWhenSmallAndCloseTheConnectionWhenLarge) {
  FunctionHandler refuser([](Request&, ResponseSink& reply) { reply.writeHeader(403); });
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

  // The 1000 body bytes that the handler leaves alone must be skipped before the next head is
  // parsed. Otherwise the x characters would be read as a request line.
  Served small =
      serve("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') + next, refuser);
  EXPECT_EQ(refuser.calls, 2);
  EXPECT_EQ(small.Output,
            "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\n\r\n");

  FunctionHandler refuser2([](Request&, ResponseSink& reply) {
    // The handler asks for keep-alive on purpose. With 300000 bytes unread the server overrules it
    // and sends close in its place.
    reply.headers().set("Connection", "keep-alive");
    reply.writeHeader(403);
  });
  Served large =
      serve("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x'), refuser2);
  EXPECT_EQ(large.Output, "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(large.Closed);
  EXPECT_GT(large.Unread, 290000u);  // never read beyond the buffered first packet

  // A chunked body of unknown length is drained up to the limit.
  Served chunked =
      serve("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next, refuser);
  // The handler from the first part is used again, so its count goes from 2 to 4: the chunked
  // request and the one after it.
  EXPECT_EQ(refuser.calls, 4);
  EXPECT_FALSE(chunked.Closed);
}

TEST(ConnectionTest, ServerAnswersMalformedRequestsItself) {
  // The cases come from a shared list with the expected reply for each. A valid request follows
  // each bad one, which would raise the handler's count if parsing went on after the refusal.
  for (const auto& c : testing_support::refusedHeads()) {
    SCOPED_TRACE(c.Name);
    const std::string input = c.Request + testing_support::kRequestAfterRefusal;
    // Whole, and one byte at a time: the verdict must not depend on how the
    // bytes arrive. (Not the head over the limit: a million reads.)
    for (size_t piece : {input.size(), size_t{1}}) {
      if (piece == 1 && input.size() > 4096) continue;
      SCOPED_TRACE(piece);
      FunctionHandler handler([](Request&, ResponseSink&) {});
      Served served = serve(input, handler, piece);
      EXPECT_EQ(served.Output, c.Reply);
      EXPECT_TRUE(served.Closed);
      EXPECT_EQ(handler.calls, 0);  // neither the refused request nor the one after it
    }
  }
}

TEST(ConnectionTest, HeadBlockLimitIsInclusive) {
  // The limit is 1052672 bytes and covers the whole head, from the request line to the closing
  // blank line. The start takes 28 bytes and the end 4, so 1052640 filler bytes reach it exactly,
  // and one more goes over.
  const size_t kLimit = 1048576 + 4096;
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  FunctionHandler handler([](Request&, ResponseSink&) {});
  Served atLimit = serve(start + std::string(kLimit - start.size() - end.size(), 'v') + end, handler);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(atLimit.Output.substr(0, 15), "HTTP/1.1 200 OK");

  Served over = serve(start + std::string(kLimit - start.size() - end.size() + 1, 'v') + end, handler);
  // The count is still 1 from the request at the limit, so the longer head did not reach the
  // handler.
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(over.Output,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(over.Closed);
}

// "*" names the server as a whole and no resource, so the engine replies without asking the
// handler. These replies have Content-Length before Date, unlike those that pass through a
// handler.
TEST(ConnectionTest, OptionsStarIsAnsweredByTheServer) {
  FunctionHandler handler([](Request&, ResponseSink&) {});
  Served served = serve("OPTIONS * HTTP/1.1\r\nHost: a\r\nOrigin: http://localhost:3000\r\n\r\n", handler);
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(served.Output, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  EXPECT_FALSE(served.Closed);

  // With 5000 body bytes behind the head the reply is the same but announces a close, so those
  // bytes are not parsed as a request.
  served = serve("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), handler);
  EXPECT_EQ(served.Output, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  EXPECT_TRUE(served.Closed);
}

TEST(ConnectionTest, Http2PrefaceReachesTheHandlerAndCloses) {
  std::string method;
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    method = request.Method;
    reply.writeHeader(404);
  });
  // The first blank line ends the head, which leaves "SM" and another blank line in the input. The
  // connection must close, because those bytes are no HTTP/1 request. The reply is sent as
  // HTTP/1.1 although the request line says 2.0.
  Served served = serve("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", handler);
  EXPECT_EQ(method, "PRI");
  EXPECT_EQ(served.Output, "HTTP/1.1 404 Not Found\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(served.Closed);
}

TEST(ConnectionTest, StrayLineEndAfterPostBodyIsSkipped) {
  FunctionHandler handler([](Request& request, ResponseSink&) { (void)readAll(*request.Body); });
  // Content-Length covers just "ab", so the CR LF after it belongs to neither request. Read
  // strictly, it would be an empty request line, and the GET behind it would be lost.
  Served served =
      serve("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", handler);
  EXPECT_EQ(handler.calls, 2);
}

// Standard error, sent to a file for the life of the object.
class StderrCapture {
 public:
  // The old descriptor is duplicated before dup2 replaces number 2. In the other order there would
  // be nothing left to restore.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
  // Standard error is put back first, so descriptor 2 is valid again before the saved copy and the
  // temporary file are closed.
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out(1 << 16, '\0');
    // pread leaves the file position alone. That position is shared with descriptor 2, so moving
    // it would make later messages overwrite earlier ones. At most 64 KiB are returned.
    out.resize(pread(fileno(file_), out.data(), out.size(), 0));
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

// It is kept out of line so that the throw happens in a stack frame of its own, below the
// handler's lambda.
[[noreturn]] __attribute__((noinline)) void failDeepInside() { throw std::runtime_error("boom"); }

TEST(ConnectionTest, FailureEscapingTheHandlerIsLoggedAndEndsTheConnectionWithoutReply) {
  FunctionHandler handler([](Request&, ResponseSink&) { failDeepInside(); });
  StderrCapture errors;
  // The second request is there to show that the connection really ends: after the failure it must
  // not be served, and not a byte goes out for either.
  Served served = serve("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", handler);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(served.Output, "");
  std::string log = errors.text();
  // The check comes first because substr throws when its start lies beyond the end of the string.
  ASSERT_GT(log.size(), 20u);
  // The first 20 characters are left out of the comparison. The 41 after them are exactly the
  // message with its line end.
  EXPECT_EQ(log.substr(20, 41), "http: panic serving 192.0.2.1:4321: boom\n");
  // The stack starts where the failure was thrown.
  std::string firstFrame = log.substr(log.find('\n') + 1);
  // The first line after the message must name this source file. A stack taken where the exception
  // was caught would start in the server's code instead.
  EXPECT_NE(firstFrame.substr(0, firstFrame.find('\n')).find("connection_test.cc:"), std::string::npos) << log;
}

TEST(ConnectionTest, ShortBodyReportsUnexpectedEof) {
  std::string seen;
  FunctionHandler handler([&](Request& request, ResponseSink&) { seen = readAll(*request.Body); });
  // Three of the ten announced bytes arrive. The handler gets them before the error, so a short
  // body cannot be mistaken for a complete one.
  serve("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", handler);
  EXPECT_EQ(seen, "abc<error: unexpected EOF>");
}

TEST(ConnectionTest, BytesFedPieceByPieceAreServedOnceTheirHeadIsWhole) {
  // The event loop's way of driving a connection: it appends what arrived
  // and asks whether there is work, without the engine ever reading.
  std::vector<std::string> methods;
  FunctionHandler handler([&](Request& request, ResponseSink&) {
    (void)readAll(*request.Body);
    methods.push_back(request.Method);
  });
  MemoryStream stream("");
  LoopContext loop;
  HttpConnection connection(stream, handler);
  const std::string_view pieces[] = {"POST / HTTP/1.1\r\nHost: a\r\nContent-Len", "gth: 2\r\n\r\nab\r",
                                     "\nGET / HTTP/1.1\r\nHo", "st: a\r\n\r\n"};
  for (std::string_view piece : pieces) {
    connection.input().append(piece);
    if (isReady(connection)) {
      EXPECT_EQ(connection.serveBuffered(loop), SessionOutcome::NeedInput);
      // The loop sends the last reply of a round itself.
      EXPECT_TRUE(connection.output().flush());
    }
  }
  // The stray line end after the POST body was skipped, not taken for a head.
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "GET"}));
  EXPECT_EQ(stream.output().find("HTTP/1.1 200 OK"), 0u);
  EXPECT_EQ(connection.input().buffered(), 0u);
}

TEST(ConnectionTest, NothingOfOneRequestOrReplyReachesTheNext) {
  // A connection parses each head into the request it served last, and
  // builds each reply in the last one's field list; a session kept for
  // another connection does the same there.
  std::vector<Request> seen;
  const auto record = [&seen](const Request& request) {
    seen.push_back(request);
    seen.back().Body = nullptr;
  };
  FunctionHandler first([&](Request& request, ResponseSink& reply) {
    record(request);
    if (request.Headers.contains("X-One")) reply.headers().set("X-Set", "by the first reply");
    (void)readAll(*request.Body);
  });
  MemoryStream stream("");
  LoopContext loop;
  HttpConnection connection(stream, first);
  connection.input().append(
      "POST /one?a=1 HTTP/1.1\r\nHost: a\r\nX-One: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
      "GET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(isReady(connection));
  EXPECT_EQ(connection.serveBuffered(loop), SessionOutcome::NeedInput);
  ASSERT_TRUE(connection.output().flush());
  ASSERT_EQ(connection.state(), SessionState::Idle);

  MemoryStream other("");
  FunctionHandler second([&](Request& request, ResponseSink&) { record(request); });
  connection.putAway();
  connection.reopen(other, second);
  connection.input().append("GET /three HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(isReady(connection));
  EXPECT_EQ(connection.serveBuffered(loop), SessionOutcome::NeedInput);
  ASSERT_TRUE(connection.output().flush());

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].RawQuery, "a=1");
  EXPECT_TRUE(seen[0].Headers.contains("X-One"));
  EXPECT_EQ(seen[0].TransferEncoding, std::vector<std::string>{"chunked"});
  EXPECT_EQ(seen[0].ContentLength, -1);
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].Method, "GET");
    EXPECT_EQ(seen[i].Path, i == 1 ? "/two" : "/three");
    EXPECT_EQ(seen[i].RawQuery, "");
    EXPECT_FALSE(seen[i].Headers.contains("X-One"));
    EXPECT_TRUE(seen[i].Headers.empty());
  }
  EXPECT_EQ(seen[1].ContentLength, 0);
  EXPECT_TRUE(seen[1].TransferEncoding.empty());
  // Each reply has only its own fields, and goes to its own connection.
  EXPECT_EQ(maskDate(stream.output()),
            "HTTP/1.1 200 OK\r\nX-Set: by the first reply\r\nDate: X\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(maskDate(other.output()), "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
}

TEST(ConnectionTest, WriteFailureEndsTheConnection) {
  FunctionHandler handler = healthHandler();
  MemoryStream stream("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // Writes fail from the start. The first request still reaches the handler, but its reply cannot
  // be delivered, so the second is not served.
  stream.failWrites();
  serveConnection(stream, handler);
  EXPECT_EQ(handler.calls, 1);
}

// A stream that truncates a file once `after` bytes have gone out, as when
// the file shrinks while a reply sends it.
class TruncatingStream : public MemoryStream {
 public:
  // The threshold counts all output bytes, the reply head included, not just those of the file.
  // "to" is the size the file is cut to.
  TruncatingStream(std::string input, std::string path, size_t after, off_t to)
      : MemoryStream(std::move(input)), truncate_(std::move(path), after, to) {}
  Result<void> write(std::string_view bytes) override {
    auto written = MemoryStream::write(bytes);
    // The write comes first and the running total is reported after it. The piece that crosses the
    // threshold therefore still goes out whole, and the file is cut before the next one is read.
    truncate_.sent(output().size());
    return written;
  }

 private:
  testing_support::TruncateOnce truncate_;
};

TEST(ConnectionTest, FileThatEndsBeforeItsReplyCountsWhatWentOutAndEndsTheConnection) {
  // In the first row the head and one piece of 32768 bytes stay below 40000, and the second piece
  // passes it. The file is then cut to 50000, so the read at 65536 finds nothing and 65536 bytes
  // count as sent. SIZE_MAX is not reached, so in the other rows the file is simply shorter than
  // announced from the start.
  const struct {
    const char* name;
    size_t fileSize;
    int64_t announced;
    size_t truncateAfter;  // output bytes
    off_t truncateTo;
    int64_t wantSent;
  } kCases[] = {
      // Copied in 32 KiB pieces: the second one goes out whole, the third
      // finds the file ended.
      {"shrinks while the stream sends it", 200000, 200000, 40000, 50000, 65536},
      {"shrank before, read into the reply buffer", 1000, 1500, SIZE_MAX, 0, 1000},
      {"shrank to nothing", 0, 100000, SIZE_MAX, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::string content(c.fileSize, '\0');
    // i * 7 alone repeats every 256 bytes, so 32 KiB pieces would look alike. Adding i / 251
    // shifts the pattern, and a repeated or misplaced piece shows up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = dir.writeFile("track.mp3", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Both results start out as failures, so the checks below cannot pass if the handler does not
    // run.
    Result<int64_t> sent = fail("not called");
    int64_t counted = -1;
    FunctionHandler handler([&](Request&, ResponseSink& sink) {
      ReplyWriter reply(sink);
      // The length is promised before the file is read and cannot be taken back once the head is
      // out.
      reply.headers().set("Content-Length", std::to_string(c.announced));
      sent = reply.writeFile(fd.get(), 0, c.announced);
      counted = reply.size();
    });
    TruncatingStream stream("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", path,
                            c.truncateAfter, c.truncateTo);
    serveConnection(stream, handler);

    // A file that ends early is no error for writeFile. It succeeds and returns the smaller count,
    // and the writer's own size must agree with it.
    ASSERT_TRUE(sent) << sent.error().Message;
    EXPECT_EQ(*sent, c.wantSent);
    EXPECT_EQ(counted, c.wantSent);
    // The head promised more than came: the connection ends after the
    // bytes that did go out, and the next request is not served.
    const std::string& output = stream.output();
    // The 4 steps over the blank line, so headEnd is where the body begins.
    const size_t headEnd = output.find("\r\n\r\n") + 4;
    EXPECT_NE(output.substr(0, headEnd).find("Content-Length: " + std::to_string(c.announced) + "\r\n"),
              std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing many kilobytes of binary data.
    EXPECT_TRUE(output.substr(headEnd) == content.substr(0, static_cast<size_t>(c.wantSent)));
    EXPECT_EQ(handler.calls, 1);
    // The client still waits for the missing bytes, and only the close tells it that they will not
    // come.
    EXPECT_TRUE(stream.closed());
  }
}

// A head with more fields than one examineInput takes in.
std::string headOfManyFields(const std::string& target) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: a\r\n";
  for (int i = 20000; i > 0; --i) head += "X-" + std::to_string(i % 5000) + ": " + std::to_string(i) + "\r\n";
  return head + "\r\n";
}

TEST(ConnectionTest, ItsStateSaysWhatItHoldsBetweenRequests) {
  FunctionHandler handler([](Request& request, ResponseSink& reply) {
    (void)readAll(*request.Body);
    (void)reply.write("ok");
  });
  struct Case {
    const char* What;
    std::string Input;
    bool Ended;
    bool ServeFirst;  // serve what is ready first, leaving its reply unsent
    SessionState Expected;
  };
  const Case cases[] = {
      {"nothing", "", false, false, SessionState::Idle},
      {"half a head", "GET / HT", false, false, SessionState::HeadArriving},
      {"a whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, SessionState::Ready},
      {"a refused head", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, false, SessionState::Ready},
      {"the end of the input", "", true, false, SessionState::Ready},
      {"a head and part of its small body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab", false, false,
       SessionState::BodyAwaited},
      {"a head whose body is chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       SessionState::Ready},
      {"served, its reply unsent", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true, SessionState::ReplyUnsent},
      {"served, and half the next head", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET", false, true,
       SessionState::ReplyUnsent},
      {"a whole head of many fields, part taken in", headOfManyFields("/"), false, false, SessionState::Examining},
      {"the same, and the end of the input", headOfManyFields("/"), true, false, SessionState::Examining},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    MemoryStream stream("");
    LoopContext loop;
    HttpConnection connection(stream, handler);
    connection.input().append(c.Input);
    if (c.Ended) connection.input().noteEnd();
    connection.examineInput();
    if (c.ServeFirst) {
      ASSERT_EQ(connection.state(), SessionState::Ready);
      ASSERT_EQ(connection.serveBuffered(loop), SessionOutcome::NeedInput);
      connection.examineInput();
    }
    EXPECT_EQ(connection.state(), c.Expected);
  }

  // Once its reply has gone, a served GET leaves nothing; a served POST
  // leaves the line ends some clients send after a body to be skipped.
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    MemoryStream stream("");
    LoopContext loop;
    HttpConnection connection(stream, handler);
    connection.input().append(post ? "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"
                                   : "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(isReady(connection));
    ASSERT_EQ(connection.serveBuffered(loop), SessionOutcome::NeedInput);
    ASSERT_TRUE(connection.output().flush());
    connection.examineInput();
    EXPECT_EQ(connection.state(), post ? SessionState::HeadArriving : SessionState::Idle);
  }
}

// A head taken in over several calls is served as any other, with every
// field, also when the input ends right after it, and so is the request
// after it.
TEST(ConnectionTest, AHeadOfManyFieldsIsServedWithAllItsFields) {
  std::vector<std::string> seen;
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    const auto [x7, x4999] = request.Headers.findEach("X-7", "X-4999");
    seen.push_back(request.Path + " " + std::to_string(std::distance(request.Headers.begin(), request.Headers.end())) +
                   " " + (x7 == nullptr ? "-" : x7->front() + "," + x7->back()) + " " +
                   (x4999 == nullptr ? "-" : std::to_string(x4999->size())));
    (void)reply.write("ok");
  });
  const std::string ok =
      "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok";
  for (const size_t piece : {size_t{1} << 20, size_t{1000}}) {
    SCOPED_TRACE(piece);
    seen.clear();
    const Served served = serve(headOfManyFields("/a") + headOfManyFields("/b"), handler, piece);
    EXPECT_EQ(served.Output, ok + ok);
    EXPECT_EQ(seen, (std::vector<std::string>{"/a 5000 15007,7 4", "/b 5000 15007,7 4"}));
  }
}

}  // namespace
}  // namespace encore
