/*
 * Checks the HTTP handler that takes a metrics upload and answers with an audio file or an error
 * reply. The fixture's post() wraps a body in a request, replaces the log and the file delivery
 * with recording callbacks, and runs a freshly built handler; the tests then read the log lines,
 * the status and the paths given to delivery. A body that breaks off or is too long ends the
 * request with 400 or 413, while one that is read in full but cannot be decoded is logged and then
 * served like an empty one.
 */
#include "metrics/upload_endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "metrics/calibration.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::StringBody;
using testing_support::TempDir;

// Serves `prefix`, then fails the way the listener does for a body cut short.
class TruncatedBody : public BodyReader {
 public:
  explicit TruncatedBody(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    if (prefix_.empty()) return fail("unexpected EOF");
    // copy() takes the smaller of the capacity and what is left, so a small buffer only means more
    // reads before the failure.
    size_t n = prefix_.copy(buffer, capacity);
    prefix_.erase(0, n);
    return n;
  }

 private:
  std::string prefix_;
};

// An endless body that counts the bytes handed out.
class EndlessBody : public BodyReader {
 public:
  // Fills whatever it is offered, so delivered() is the sum of the capacities asked for and shows
  // exactly where the handler stops reading.
  Result<size_t> read(char* buffer, size_t capacity) override {
    std::memset(buffer, 'x', capacity);
    delivered_ += capacity;
    return capacity;
  }
  size_t delivered() const { return delivered_; }

 private:
  size_t delivered_ = 0;
};

// The encoded bytes of an upload whose actions are the baseline, which is the one that earns the
// special file.
std::string calibrationUpload() {
  MetricsData metrics;
  metrics.Actions = computeMetricsBaseline();
  return encodeMetrics(metrics);
}

class UploadEndpointTest : public testing::Test {
 protected:
  // Runs the handler on a request with `body`; a `declaredLength` of -1
  // stands for a body of unknown length (chunked).
  void post(BodyReader& body, int64_t declaredLength) {
    request_.Method = "POST";
    request_.Path = "/";
    request_.ContentLength = declaredLength;
    request_.Body = &body;
    UploadHandlerSettings settings;
    settings.Selector.BaseDirectory = scratch_.path();
    settings.Selector.OpenDirectory = openDirectory_;
    // Stores a copy, as a string_view does not own its text.
    settings.Log = [this](std::string_view line) { logLines_.emplace_back(line); };
    settings.SendFile = [this](ReplyWriter& reply, const Request& request, std::string_view path) {
      // Compares addresses: delivery must receive the very request the handler was run on.
      EXPECT_EQ(&request, &request_);
      sentFiles_.emplace_back(path);
      reply.setStatus(299);  // marks a reply written by delivery
      // Sends the status on to the sink even though this delivery writes no body.
      reply.commitHeader();
    };
    ReplyWriter reply(sink_);
    RequestContext context(request_, reply);
    newMetricsUploadHandler(std::move(settings))(context);
  }
  void post(const std::string& body) {
    StringBody reader(body);
    // The declared length is the real size, so bodies posted this way are neither chunked nor cut
    // short.
    post(reader, static_cast<int64_t>(body.size()));
  }

  TempDir scratch_;
  std::function<int(const char*)> openDirectory_;  // the system's open when empty
  // post() overwrites the method, path, length and body only, so headers that a test sets
  // beforehand stay in place.
  Request request_;
  RecordingSink sink_;
  std::vector<std::string> logLines_;
  std::vector<std::string> sentFiles_;
};

TEST_F(UploadEndpointTest, BodyCutShortIsLoggedAndAnswered400) {
  scratch_.writeFile("assets/music/a.mp3");
  TruncatedBody body(calibrationUpload().substr(0, 20));
  // Of the 160 bytes declared only 20 arrive before the reader fails. The track on disk shows that
  // the handler gives up instead of falling back to a selection.
  post(body, 160);
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error reading metrics: unexpected EOF"});
  EXPECT_EQ(sink_.status(), 400);
  EXPECT_EQ(sink_.sentHeaders().first("Content-Type"), kJsonContentType);
  EXPECT_EQ(sink_.body(), R"({"error":"Invalid metrics data"})");
  EXPECT_TRUE(sentFiles_.empty());
}

TEST_F(UploadEndpointTest, DeclaredOversizeBodyIsNotReadAndAnswered413) {
  EndlessBody body;
  // The declaration alone is one byte over the limit, so the request can be refused without a
  // single read.
  post(body, kMaxMetricsUploadBytes + 1);
  EXPECT_EQ(body.delivered(), 0u);
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error reading metrics: request body too large"});
  EXPECT_EQ(sink_.status(), 413);
  EXPECT_EQ(sink_.body(), R"({"error":"Metrics upload too large"})");
}

TEST_F(UploadEndpointTest, BodyTurningOutTooLongStopsOneBytePastTheLimit) {
  EndlessBody endless;
  post(endless, -1);
  // Without a declared length only reading can reveal the size. One byte beyond the limit is
  // enough to tell a body that is too long from one that just fits.
  EXPECT_EQ(endless.delivered(), static_cast<size_t>(kMaxMetricsUploadBytes) + 1);
  EXPECT_EQ(sink_.status(), 413);
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error reading metrics: request body too large"});
}

TEST_F(UploadEndpointTest, BodyOfExactlyTheLimitIsDecoded) {
  scratch_.writeFile("assets/music/a.mp3");
  // The limit itself is allowed, so this body passes the size check. It fails only in decoding,
  // which costs a log line but still yields a track.
  post(std::string(static_cast<size_t>(kMaxMetricsUploadBytes), '\0'));
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error parsing metrics: unexpected EOF"});
  EXPECT_EQ(sentFiles_, std::vector<std::string>{"assets/music/a.mp3"});
}

TEST_F(UploadEndpointTest, EmptyBodyWithoutMusicGets404JsonAndNoLogLine) {
  // An empty body counts as no metrics, not as malformed ones, hence no log line. The 404 comes
  // from the missing music directory.
  post("");
  EXPECT_TRUE(logLines_.empty());
  EXPECT_EQ(sink_.status(), 404);
  EXPECT_EQ(sink_.sentHeaders().first("Content-Type"), kJsonContentType);
  EXPECT_EQ(sink_.body(), R"({"error":"No MP3 files found"})");
  EXPECT_TRUE(sentFiles_.empty());
}

TEST_F(UploadEndpointTest, MusicDirectoryThatCannotBeListedIsA500WithALogLineNotANoTrack404) {
  scratch_.writeFile("assets/music/a.mp3");
  // The selector reports EMFILE as an error instead of empty text. The handler must keep the two
  // apart, since empty text would become the 404 JSON reply.
  openDirectory_ = [](const char*) {
    errno = EMFILE;
    return -1;
  };
  post("");
  // The end of the line is strerror's English wording for EMFILE, written out here, so this check
  // depends on the locale.
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error listing tracks: open assets/music: Too many open files"});
  EXPECT_EQ(sink_.status(), 500);
  EXPECT_EQ(sink_.sentHeaders().first("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sink_.sentHeaders().first("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(sink_.body(), "500 Internal Server Error\n");
  EXPECT_TRUE(sentFiles_.empty());
}

TEST_F(UploadEndpointTest, MusicDirectoryRefusedByPermissionIsStillNoTrack) {
  scratch_.writeFile("assets/music/a.mp3");
  // EACCES counts as having no candidates, so the track on disk stays unseen and nothing is
  // logged.
  openDirectory_ = [](const char*) {
    errno = EACCES;
    return -1;
  };
  post("");
  EXPECT_TRUE(logLines_.empty());
  EXPECT_EQ(sink_.status(), 404);
  EXPECT_EQ(sink_.body(), R"({"error":"No MP3 files found"})");
}

TEST_F(UploadEndpointTest, EmptyBodyGetsATrackAndNoLogLine) {
  scratch_.writeFile("assets/music/a.mp3");
  post("");
  EXPECT_TRUE(logLines_.empty());
  EXPECT_EQ(sentFiles_, std::vector<std::string>{"assets/music/a.mp3"});
  // Only the test's SendFile sets 299, so the reply was left to delivery.
  EXPECT_EQ(sink_.status(), 299);
}

TEST_F(UploadEndpointTest, UndecodableBodyIsLoggedAndTreatedAsEmpty) {
  scratch_.writeFile("assets/music/a.mp3");
  // Ten bytes arrive in full, so this is no read failure and no 400; the error comes from the
  // decoder.
  post(std::string(10, 'z'));
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error parsing metrics: unexpected EOF"});
  EXPECT_EQ(sentFiles_, std::vector<std::string>{"assets/music/a.mp3"});
}

TEST_F(UploadEndpointTest, CalibrationUploadWithBrokenChecksumNeverGetsSpecialFile) {
  std::string upload = calibrationUpload();
  // Flips one bit and keeps the length. With no music on disk the fallback to an empty upload ends
  // in 404, while a handler that used half-decoded actions could still send the special file.
  upload[12] ^= 1;
  post(upload);
  EXPECT_EQ(logLines_, std::vector<std::string>{"Error parsing metrics: unexpected EOF"});
  EXPECT_EQ(sink_.status(), 404);
  EXPECT_TRUE(sentFiles_.empty());
}

TEST_F(UploadEndpointTest, MatchingUploadGetsSpecialFileWithoutMusic) {
  post(calibrationUpload());
  EXPECT_TRUE(logLines_.empty());
  // The path goes to delivery although no such file exists in the temporary directory, so the
  // handler leaves that check to delivery.
  EXPECT_EQ(sentFiles_, std::vector<std::string>{"assets/flag.mp3"});
}

TEST_F(UploadEndpointTest, ValidNonMatchingUploadGetsATrackAndNoLogLine) {
  scratch_.writeFile("assets/music/a.mp3");
  MetricsData metrics;
  // Well formed but different from the baseline, so the upload takes the ordinary selection.
  metrics.Actions = {{1, 2, 3}};
  request_.Headers.set("Content-Type", "text/plain");  // plays no part
  post(encodeMetrics(metrics));
  EXPECT_TRUE(logLines_.empty());
  EXPECT_EQ(sentFiles_, std::vector<std::string>{"assets/music/a.mp3"});
}

TEST(ProductionUploadHandlerTest, ListsTheWorkingDirectory) {
  TempDir scratch;
  const auto previous = std::filesystem::current_path();
  // The production handler takes no settings here, so the test moves the whole process into an
  // empty directory to control what it lists.
  std::filesystem::current_path(scratch.path());
  Request request;
  StringBody body("");
  request.Body = &body;
  RecordingSink sink;
  ReplyWriter reply(sink);
  RequestContext context(request, reply);
  handleMetricsUpload(context);
  // Restored before the checks and before the temporary directory goes out of scope, so no later
  // test starts inside it.
  std::filesystem::current_path(previous);
  EXPECT_EQ(sink.status(), 404);
  EXPECT_EQ(sink.body(), R"({"error":"No MP3 files found"})");
}

}  // namespace
}  // namespace encore
