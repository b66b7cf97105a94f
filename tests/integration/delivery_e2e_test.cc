// POST / end to end with real files: the chosen track whole and in ranges,
// the special file, preconditions and the error replies of file delivery.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"

namespace encore {
namespace {

using testing_support::Client;
using testing_support::maskDate;
using testing_support::overTransport;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;

// Sends POST requests to a running server over real sockets and compares the replies with exact
// bytes, with the Date value masked. The fixture lays out one known track with a fixed
// modification time and starts no server; each test starts its own, as environment and files
// differ. With a single track the random choice has one outcome, so the replies are predictable.
// An upload built from the baseline actions asks for assets/flag.mp3 instead, while an empty or
// undecodable one gets the track. The helpers build requests and split replies at the blank line.
std::string calibrationUpload() {
  MetricsData metrics;
  metrics.Actions = computeMetricsBaseline();
  metrics.Header.ActionCount = static_cast<uint32_t>(metrics.Actions.size());
  return encodeMetrics(metrics);
}

// The extra headers go in as they are, so each must end with its own CRLF. Without "Connection:
// close" among them the HTTP/1.1 connection stays open, and a test can send its next request on
// the same Client.
std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sets a file's modification time (seconds since the epoch).
void setModified(const std::string& path, time_t seconds) {
  // The array holds the access time, then the modification time, both without microseconds. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// The 4 is the length of the blank line's "\r\n\r\n", which stays with the head. If a reply has
// none, npos + 4 wraps round to 3 and the split falls after the third character.
std::string headOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// A host without MIME database files: types come from the built-in table or
// from sniffing, so the replies do not depend on this machine.
const std::map<std::string, std::string> kNoMimeFiles = {{"ENCORE_MIME_GLOBS", ""}, {"ENCORE_MIME_TYPES", ""}};

// Over clear text and over TLS, where a file goes out a record at a time
// instead of by sendfile: the same bytes.
class DeliveryTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // 3 + 999997 gives exactly 1000000 bytes, the size the expected headers name. The "ID3" start
    // is what sniffing recognises as audio/mpeg when there is no MIME database.
    track_ = "ID3" + std::string(999997, '\0');
    // The values repeat only after 256 bytes, as 7 is odd, so a range that starts a few bytes off
    // does not compare equal.
    for (size_t i = 3; i < track_.size(); ++i) track_[i] = static_cast<char>(i * 7);
    dir_.writeFile("assets/music/track.mp3", track_);
    setModified(dir_.path() + "/assets/music/track.mp3", 1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  }

  TempDir dir_;
  std::string track_;
};
ENCORE_OVER_BOTH_TRANSPORTS(DeliveryTest);

TEST_P(DeliveryTest, WholeTrackForAnEmptyOrUndecodableUpload) {
  ServerProcess server(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  for (const std::string body : {"", "0123456789"}) {
    Client client(server);
    client.send(post(body));
    std::string reply = client.readReply();
    EXPECT_EQ(maskDate(headOf(reply)),
              "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 1000000\r\nContent-Type: audio/mpeg\r\n"
              "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nDate: X\r\n\r\n");
    EXPECT_TRUE(bodyOf(reply) == track_);
  }
  EXPECT_NE(server.waitForError("Error parsing").find("Error parsing metrics: unexpected EOF\n"), std::string::npos);
}

TEST_P(DeliveryTest, HostMimeDatabaseDecidesTheType) {
  dir_.writeFile("mime/globs2", "50:audio/x-test-mp3:*.mp3\n");
  dir_.writeFile("assets/music/track.mp3", std::string("\xff\xfb\x90\x00", 4) + std::string(100, '\x01'));
  ServerProcess withGlobs(dir_.path(),
                          overTransport(GetParam(), {{"ENCORE_MIME_GLOBS", dir_.path() + "/mime/globs2"}}));
  EXPECT_NE(withGlobs.exchange(post("", "Connection: close\r\n")).find("\r\nContent-Type: audio/x-test-mp3\r\n"),
            std::string::npos);
  // Without any database, MPEG frames match no signature.
  ServerProcess bare(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  EXPECT_NE(bare.exchange(post("", "Connection: close\r\n")).find("\r\nContent-Type: application/octet-stream\r\n"),
            std::string::npos);
}

TEST_P(DeliveryTest, RangesOfTheTrack) {
  ServerProcess server(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  Client client(server);
  client.send(post("", "Range: bytes=0-1023\r\nIf-Range: Wed, 01 Jan 2020 00:00:00 GMT\r\n"));
  std::string single = client.readReply();
  EXPECT_EQ(maskDate(headOf(single)),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: 1024\r\n"
            "Content-Range: bytes 0-1023/1000000\r\nContent-Type: audio/mpeg\r\n"
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nDate: X\r\n\r\n");
  EXPECT_TRUE(bodyOf(single) == track_.substr(0, 1024));

  client.send(post("", "Range: bytes=999990-,-5\r\n"));
  std::string multi = client.readReply();
  std::string head = headOf(multi);
  size_t boundaryAt = head.find("multipart/byteranges; boundary=");
  ASSERT_NE(boundaryAt, std::string::npos) << head;
  std::string boundary = head.substr(boundaryAt + 31, 60);
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 999990-999999/1000000\r\nContent-Type: audio/mpeg\r\n\r\n" +
                     track_.substr(999990) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 999995-999999/1000000\r\nContent-Type: audio/mpeg\r\n\r\n" +
                     track_.substr(999995) + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(bodyOf(multi) == want);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);

  client.send(post("", "Range: bytes=1000000-\r\n"));
  EXPECT_EQ(maskDate(client.readReply()),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: X\r\n"
            "Content-Length: 33\r\n\r\ninvalid range: failed to overlap\n");
}

TEST_P(DeliveryTest, PlainSystemCallsGiveTheSameReplies) {
  // Batched through io_uring where the kernel has it, and with
  // ENCORE_IO_URING=off: the same bytes, keep-alive throughout.
  auto plainEnvironment = kNoMimeFiles;
  plainEnvironment["ENCORE_IO_URING"] = "off";
  ServerProcess plain(dir_.path(), overTransport(GetParam(), plainEnvironment));
  ServerProcess batched(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  Client plainClient(plain);
  Client batchedClient(batched);
  for (const std::string& request :
       {post(""), post("", "Range: bytes=0-1023\r\n"), std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        post("", "Range: bytes=1000000-\r\n"), post("")}) {
    SCOPED_TRACE(request);
    plainClient.send(request);
    batchedClient.send(request);
    const std::string reply = maskDate(plainClient.readReply());
    EXPECT_NE(reply.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(reply == maskDate(batchedClient.readReply()));
  }
}

TEST_P(DeliveryTest, Preconditions) {
  ServerProcess server(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  const std::string k412 =
      "HTTP/1.1 412 Precondition Failed\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nDate: X\r\n"
      "Content-Length: 0\r\n\r\n";
  const struct {
    const char* header;
    bool served;
  } kCases[] = {
      {"If-None-Match: *\r\n", false},
      {"If-None-Match: \"abc\"\r\n", true},
      {"If-Match: \"abc\"\r\n", false},
      {"If-Match: *\r\n", true},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", false},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", true},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", true},  // only GET and HEAD look at it
  };
  Client client(server);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    client.send(post("", c.header));
    std::string reply = client.readReply();
    if (c.served) {
      EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(bodyOf(reply).size(), track_.size());
    } else {
      EXPECT_EQ(maskDate(reply), k412);
    }
  }
}

TEST_P(DeliveryTest, CalibrationSequenceGetsTheSpecialFile) {
  ServerProcess server(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: X\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  EXPECT_EQ(maskDate(server.exchange(post(calibrationUpload(), "Connection: close\r\n"))),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: X\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");

  dir_.writeFile("assets/flag.mp3", "ID3flag");
  Client client(server);
  client.send(post(calibrationUpload()));
  std::string reply = client.readReply();
  EXPECT_EQ(bodyOf(reply), "ID3flag");
  EXPECT_NE(reply.find("\r\nContent-Type: audio/mpeg\r\n"), std::string::npos);

  // One step off: a random track instead.
  std::string upload = calibrationUpload();
  upload[16] ^= 1;  // the first action's type
  upload[12] ^= 1;  // keep the check value right
  client.send(post(upload));
  EXPECT_TRUE(bodyOf(client.readReply()) == track_);
}

TEST_P(DeliveryTest, DirectoryCandidates) {
  TempDir dir;
  dir.writeFile("assets/music/album.mp3/b", "b");
  dir.writeFile("assets/music/album.mp3/a.mp3", "a");
  dir.makeDirectory("assets/music/album.mp3/c");
  setModified(dir.path() + "/assets/music/album.mp3", 1700000000);
  ServerProcess server(dir.path(), overTransport(GetParam(), kNoMimeFiles));
  EXPECT_EQ(
      maskDate(server.exchange(post("", "Connection: close\r\n"))),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nDate: X\r\nContent-Length: 145\r\nConnection: close\r\n\r\n"
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"a.mp3\">a.mp3</a>\n<a href=\"b\">b</a>\n<a href=\"c/\">c/</a>\n</pre>\n");

  dir.writeFile("assets/music/album.mp3/index.html", "<p>hi</p>");
  std::string reply = server.exchange(post("", "Connection: close\r\n"));
  EXPECT_NE(reply.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), "<p>hi</p>");
}

TEST(DeliveryErrorTest, UnreadableTrackIsForbidden) {
  TempDir dir;
  dir.writeFile("assets/music/locked.mp3", "ID3locked");
  ASSERT_EQ(chmod((dir.path() + "/assets/music/locked.mp3").c_str(), 0), 0);
  std::string binary;
  if (geteuid() == 0) {
    // Root reads any file: serve as an ordinary user instead.
    if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The unprivileged user must be able to enter the directory and run the script in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // With exec the server takes over the script's process, so the process started is the server
    // itself and no shell stays in between.
    dir.writeFile("as-nobody", "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                   testing_support::encoreBinary() + "\n");
    ASSERT_EQ(chmod((dir.path() + "/as-nobody").c_str(), 0755), 0);
    binary = dir.path() + "/as-nobody";
  }
  ServerProcess server(dir.path(), kNoMimeFiles, binary);
  // Listing the directory needs no permission on the file, so the track is chosen and fails only
  // when opened.
  EXPECT_EQ(maskDate(server.exchange(post("", "Connection: close\r\n"))),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: X\r\nContent-Length: 14\r\nConnection: close\r\n\r\n403 Forbidden\n");
}

TEST(DeliveryErrorTest, AssetsAsARegularFileIsNotFound) {
  TempDir dir;
  // Paths below "assets" now fail because a parent is not a directory, which is a different error
  // from a missing file.
  dir.writeFile("assets", "not a directory");
  ServerProcess server(dir.path(), kNoMimeFiles);
  // The selector finds no music and answers the JSON 404; the special file's
  // path goes through the open-failure walk and ends in the plain 404.
  EXPECT_NE(server.exchange(post("", "Connection: close\r\n")).find(R"({"error":"No MP3 files found"})"),
            std::string::npos);
  std::string reply = server.exchange(post(calibrationUpload(), "Connection: close\r\n"));
  EXPECT_EQ(bodyOf(reply), "404 page not found\n");
}

TEST_P(DeliveryTest, CurlFetchesARangeOfTheTrack) {
  if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  ServerProcess server(dir_.path(), overTransport(GetParam(), kNoMimeFiles));
  std::string out = dir_.path() + "/part";
  // With a POST, curl's --range option describes an upload, so the Range
  // header is given by hand.
  const std::string url = GetParam() == Transport::Tls
                              ? "--cacert " + testing_support::testAuthorityFile() + " https://localhost:"
                              : std::string("http://127.0.0.1:");
  std::string command = "curl -s -o " + out + " -H 'Range: bytes=1000-5999' --data-binary '' " + url +
                        std::to_string(server.port()) + "/";
  ASSERT_EQ(system(command.c_str()), 0);
  FILE* file = fopen(out.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string got(10000, '\0');
  got.resize(fread(got.data(), 1, got.size(), file));
  fclose(file);
  EXPECT_TRUE(got == track_.substr(1000, 5000));
}

}  // namespace
}  // namespace encore
