// POST / against the real binary, for what does not depend on a music file:
// body framing (chunked, 100-continue), the body limit, read and decode
// failures and the reply when no track exists.
#include <gtest/gtest.h>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"

namespace encore {
namespace {

using testing_support::Client;
using testing_support::maskDate;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;

// The exact reply, with the date masked to X. Content-Length 30 counts the JSON text below, so the
// two change together. It has no Connection: close, so a client may go on using the connection
// after it.
const std::string kNoTrackReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 30\r\n\r\n"
    R"({"error":"No MP3 files found"})";

// ActionCount is set by hand to match the two entries in Actions; a third entry needs a 3 here.
std::string nonMatchingUpload() {
  MetricsData metrics;
  metrics.Actions = {{1, 2, 3}, {2, 3, 4}};
  metrics.Header.ActionCount = 2;
  return encodeMetrics(metrics);
}

// Cuts the body into pieces of at most 7 bytes, so that even a small upload crosses several chunk
// borders. A 16-byte body becomes chunks of 7, 7 and 2 bytes, then the zero chunk that ends it; an
// empty body is the zero chunk alone.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 7) {
    std::string piece = body.substr(at, 7);
    char size[8];
    // Chunk sizes are hexadecimal. With pieces of up to 7 bytes this is a single digit, well
    // within the buffer.
    snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class UploadTest : public testing::TestWithParam<Transport> {
 protected:
  // No music directory: every non-matching upload ends in the JSON 404.
  TempDir dir_;
  ServerProcess server_{dir_.path(), testing_support::overTransport(GetParam())};
};
ENCORE_OVER_BOTH_TRANSPORTS(UploadTest);

TEST_P(UploadTest, ChunkedAndContentLengthBodiesAreReadAlike) {
  std::string upload = nonMatchingUpload();
  Client client(server_);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(upload));
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(upload.size()) + "\r\n\r\n" + upload);
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
  EXPECT_EQ(server_.standardError(), "");  // nothing was undecodable
}

TEST_P(UploadTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  std::string upload = nonMatchingUpload();
  Client client(server_);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(upload.size()) +
              "\r\n\r\n");
  EXPECT_EQ(client.readBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(upload);
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
}

TEST_P(UploadTest, UndecodableBodyIsLoggedAndTreatedAsEmpty) {
  Client client(server_);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
  std::string log = server_.waitForError("\n");
  ASSERT_EQ(log.size(), 20 + std::string("Error parsing metrics: unexpected EOF\n").size()) << log;
  EXPECT_EQ(log.substr(20), "Error parsing metrics: unexpected EOF\n");
}

TEST_P(UploadTest, BodyCutShortIsAnInvalidUpload) {
  Client client(server_);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  client.shutdownSend();
  EXPECT_EQ(maskDate(client.readReply()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
            "Content-Length: 32\r\nConnection: close\r\n\r\n"
            R"({"error":"Invalid metrics data"})");
  EXPECT_TRUE(client.closedByServer());  // the body's end was never seen
  EXPECT_NE(server_.waitForError("Error reading metrics").find(" Error reading metrics: unexpected EOF\n"),
            std::string::npos);
}

TEST_P(UploadTest, BodyOverTheLimitIsRefusedUnread) {
  Client client(server_);
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  std::string reply = maskDate(client.readReply());
  EXPECT_EQ(reply,
            "HTTP/1.1 413 Content Too Large\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
            "Content-Length: 36\r\nConnection: close\r\n\r\n"
            R"({"error":"Metrics upload too large"})");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_NE(server_.waitForError("too large").find(" Error reading metrics: request body too large\n"),
            std::string::npos);

  // A chunked body gives no warning: it is cut off once it passes the limit.
  Client streaming(server_);
  std::string big(1048577, 'x');
  streaming.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(streaming.readReply().substr(0, 30), "HTTP/1.1 413 Content Too Large");
}

}  // namespace
}  // namespace encore
