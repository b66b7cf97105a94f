// The HTTP/2 session over an in-memory conversation with nghttp2's own
// client: each time the server reads and nothing is waiting, the client
// takes in what the server wrote and answers; when the client has nothing
// more to say, the server reads the end of the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "server/http2/http2_session.h"
#include "support/function_handler.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::FunctionHandler;

struct ClientStream {
  std::map<std::string, std::string> Headers;  // the reply's fields, ":status" among them
  std::string Body;
  bool Closed = false;
  uint32_t Error = 0;  // the code of its RST_STREAM, 0 for none
  std::string Upload;  // what the client sends as its body
  size_t Sent = 0;
  bool Defer = false;  // the body never comes
};

class Conversation : public ByteStream {
 public:
  Conversation() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          auto& streams = static_cast<Conversation*>(self)->streams_;
          streams[frame->hd.stream_id].Headers[std::string(reinterpret_cast<const char*>(name), nameLength)] =
              std::string(reinterpret_cast<const char*>(value), valueLength);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
          static_cast<Conversation*>(self)->streams_[id].Body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          auto& stream = static_cast<Conversation*>(self)->streams_[id];
          stream.Closed = true;
          stream.Error = code;
          return 0;
        });
    // Header blocks up to 2 MiB may be sent (the library's default is 64 KiB).
    nghttp2_option* options;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, 2 << 20);
    nghttp2_session_client_new2(&client_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Conversation() override { nghttp2_session_del(client_); }

  // Sends a request; its body is `upload` (none when empty and not deferred).
  int32_t request(std::vector<std::pair<std::string, std::string>> fields, std::string upload = "",
                  bool deferBody = false) {
    // Names go as given (the library would make them lower case): kept
    // here until the frames are sent.
    auto& kept = sentFields_.emplace_back(std::move(fields));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : kept) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* self) -> ssize_t {
      ClientStream& stream = static_cast<Conversation*>(self)->streams_[id];
      if (stream.Defer) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(length, stream.Upload.size() - stream.Sent);
      std::memcpy(buffer, stream.Upload.data() + stream.Sent, n);
      stream.Sent += n;
      if (stream.Sent == stream.Upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const bool body = !upload.empty() || deferBody;
    const int32_t id =
        nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    streams_[id].Upload = std::move(upload);
    streams_[id].Defer = deferBody;
    return id;
  }
  static std::vector<std::pair<std::string, std::string>> get(std::string path, std::string method = "GET") {
    return {{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "example.com"}};
  }

  Result<size_t> read(char* buffer, size_t capacity) override {
    if (unsentByClient_.empty()) talk();
    const size_t n = std::min(capacity, unsentByClient_.size());
    std::memcpy(buffer, unsentByClient_.data(), n);
    unsentByClient_.erase(0, n);
    return n;
  }
  Result<void> write(std::string_view bytes) override {
    fromServer_.append(bytes);
    return {};
  }
  std::string peerAddress() const override { return "192.0.2.1:4321"; }

  // What the server wrote last, taken in by the client.
  void finish() { talk(); }
  ClientStream& stream(int32_t id) { return streams_[id]; }
  bool goneAway() const { return nghttp2_session_want_read(client_) == 0; }

 private:
  void talk() {
    if (!fromServer_.empty()) {
      nghttp2_session_mem_recv(client_, reinterpret_cast<const uint8_t*>(fromServer_.data()), fromServer_.size());
      fromServer_.clear();
    }
    const uint8_t* data;
    for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) > 0;) {
      unsentByClient_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  nghttp2_session* client_ = nullptr;
  std::map<int32_t, ClientStream> streams_;
  std::list<std::vector<std::pair<std::string, std::string>>> sentFields_;
  std::string unsentByClient_;  // the client session sends the preface itself
  std::string fromServer_;
};

TEST(Http2SessionTest, ServesTheRequestModelAndSendsNoConnectionSpecificFields) {
  Conversation client;
  FunctionHandler handler([&](Request&, ResponseSink& reply) {
    reply.headers().set("Connection", "keep-alive");
    reply.headers().set("Keep-Alive", "timeout=5");
    reply.headers().set("X-Served", "yes");
    (void)reply.write("hello");
  });
  const int32_t id = client.request(Conversation::get("/"));
  const int32_t head = client.request(Conversation::get("/", "HEAD"));
  serveHttp2Connection(client, handler);
  client.finish();

  const ClientStream& got = client.stream(id);
  EXPECT_EQ(got.Headers.at(":status"), "200");
  EXPECT_EQ(got.Headers.at("content-length"), "5");
  EXPECT_EQ(got.Headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.Headers.at("x-served"), "yes");
  EXPECT_TRUE(got.Headers.contains("date"));
  EXPECT_FALSE(got.Headers.contains("connection"));
  EXPECT_FALSE(got.Headers.contains("keep-alive"));
  EXPECT_EQ(got.Body, "hello");
  // HEAD: the length of the body it would have, and none sent.
  EXPECT_EQ(client.stream(head).Headers.at("content-length"), "5");
  EXPECT_EQ(client.stream(head).Body, "");
  EXPECT_EQ(handler.calls, 2);
}

TEST(Http2SessionTest, FillsTheRequestAsHttp1Would) {
  Conversation client;
  Request seen;
  FunctionHandler handler([&](Request& request, ResponseSink&) {
    seen.Target = request.Target;
    seen.Path = request.Path;
    seen.RawQuery = request.RawQuery;
    seen.Host = request.Host;
    seen.ProtoMajor = request.ProtoMajor;
    seen.ContentLength = request.ContentLength;
    seen.RemoteAddr = request.RemoteAddr;
    seen.Headers = request.Headers;
  });
  auto fields = Conversation::get("/a%20b/c?x=1&y");
  fields.emplace_back("x-thing", "one");
  client.request(fields);
  serveHttp2Connection(client, handler);
  EXPECT_EQ(seen.Target, "/a%20b/c?x=1&y");
  EXPECT_EQ(seen.Path, "/a b/c");
  EXPECT_EQ(seen.RawQuery, "x=1&y");
  EXPECT_EQ(seen.Host, "example.com");
  EXPECT_EQ(seen.ProtoMajor, 2);
  EXPECT_EQ(seen.ContentLength, 0);
  EXPECT_EQ(seen.RemoteAddr, "192.0.2.1:4321");
  EXPECT_EQ(seen.Headers.first("X-Thing"), "one");
  EXPECT_FALSE(seen.Headers.contains("Host"));
}

// Malformed requests (RFC 9113 §8.1.1) are stream errors of type
// PROTOCOL_ERROR; the connection serves on.
TEST(Http2SessionTest, MalformedRequestsAreResetAndTheConnectionServesOn) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Body;
    bool ReachesHandler;
  };
  auto with = [](std::vector<std::pair<std::string, std::string>> fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  const auto post = Conversation::get("/", "POST");
  const std::vector<Case> cases = {
      {"a host of a bad shape",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "[::1"}},
       "",
       false},
      {"a blank in the authority",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a b"}},
       "",
       false},
      {"authority and Host differ", with(Conversation::get("/"), "host", "other.example"), "", false},
      {"no :path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}}, "", false},
      {"a connection-specific field", with(Conversation::get("/"), "connection", "close"), "", false},
      {"an upper-case name", with(Conversation::get("/"), "X-Upper", "1"), "", false},
      {"a bad escape in the path", Conversation::get("/%zz"), "", false},
      {"content-length over the DATA", with(post, "content-length", "9"), "abc", true},
      {"content-length under the DATA", with(post, "content-length", "2"), "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Conversation client;
    FunctionHandler handler([](Request& request, ResponseSink& reply) {
      char scrap[64];
      while (true) {
        auto n = request.Body->read(scrap, sizeof scrap);
        if (!n || *n == 0) break;
      }
      (void)reply.write("x");
    });
    const int32_t bad = client.request(c.Fields, c.Body);
    const int32_t good = client.request(Conversation::get("/fine"));
    serveHttp2Connection(client, handler);
    client.finish();
    EXPECT_EQ(client.stream(bad).Error, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_FALSE(client.stream(bad).Headers.contains(":status"));
    EXPECT_EQ(client.stream(good).Headers[":status"], "200");
    EXPECT_EQ(handler.calls, c.ReachesHandler ? 2 : 1);
  }
}

// Bodies both ways larger than every window: the upload's window opens as
// the handler reads, and the reply waits for the client's.
TEST(Http2SessionTest, BodiesLargerThanTheWindowsFlowBothWays) {
  testing_support::TempDir dir;
  std::string file(300000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  dir.writeFile("track.bin", file);
  std::string upload(200000, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7);

  Conversation client;
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    if (request.Path == "/echo") {
      std::string received;
      char piece[5000];
      while (true) {
        auto n = request.Body->read(piece, sizeof piece);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        received.append(piece, *n);
      }
      ASSERT_TRUE(reply.write(received));
      return;
    }
    const int fd = ::open((dir.path() + "/track.bin").c_str(), O_RDONLY);
    reply.headers().set("Content-Length", "299000");
    auto sent = reply.writeFile(fd, 1000, 299000);
    ::close(fd);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 299000);
  });
  const int32_t echo = client.request(Conversation::get("/echo", "POST"), upload);
  const int32_t range = client.request(Conversation::get("/file"));
  serveHttp2Connection(client, handler);
  client.finish();
  EXPECT_EQ(client.stream(echo).Headers[":status"], "200");
  EXPECT_TRUE(client.stream(echo).Body == upload) << client.stream(echo).Body.size();
  EXPECT_EQ(client.stream(range).Headers["content-length"], "299000");
  EXPECT_TRUE(client.stream(range).Body == file.substr(1000)) << client.stream(range).Body.size();
}

// One stream's handler waits for a body that does not come: the stream
// opened after it is answered all the same.
TEST(Http2SessionTest, AStreamWaitingForItsBodyHoldsUpNoOther) {
  Conversation client;
  bool slowFailed = false;
  FunctionHandler handler([&](Request& request, ResponseSink& reply) {
    if (request.Path == "/slow") {
      char scrap[16];
      slowFailed = !request.Body->read(scrap, sizeof scrap);
      return;
    }
    (void)reply.write("quick");
  });
  const int32_t slow = client.request(Conversation::get("/slow", "POST"), "", /*deferBody=*/true);
  const int32_t quick = client.request(Conversation::get("/quick"));
  serveHttp2Connection(client, handler);
  client.finish();
  EXPECT_EQ(client.stream(quick).Body, "quick");
  EXPECT_FALSE(client.stream(slow).Headers.contains(":status"));
  EXPECT_TRUE(slowFailed);  // the connection ended under it
  EXPECT_EQ(handler.calls, 2);
}

// The header list is bounded as an HTTP/1 head is, and the bound announced.
TEST(Http2SessionTest, AHeaderListOverTheBoundGets431WithoutTheHandler) {
  Conversation client;
  FunctionHandler handler([](Request&, ResponseSink&) {});
  auto fields = Conversation::get("/");
  const std::string value(1000, 'v');
  for (int i = 0; fields.size() * 1040 < kHttp2MaxHeaderListSize + 20000; ++i) {
    fields.emplace_back("x-field-" + std::to_string(i), value);
  }
  const int32_t big = client.request(fields);
  const int32_t next = client.request(Conversation::get("/next"));
  serveHttp2Connection(client, handler);
  client.finish();
  EXPECT_EQ(client.stream(big).Headers[":status"], "431");
  EXPECT_EQ(client.stream(next).Headers[":status"], "200");
  EXPECT_EQ(handler.calls, 1);
}

}  // namespace
}  // namespace encore
