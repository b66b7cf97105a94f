#include "delivery/file_responder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "delivery/file_open.h"
#include "server/http/http_date.h"
#include "support/child_process.h"
#include "support/open_descriptors.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/truncate_once.h"

namespace encore {
namespace {

using testing_support::exitStatusInChild;
using testing_support::leaveNoFreeDescriptor;
using testing_support::RecordingSink;
using testing_support::TempDir;

constexpr int64_t kFileSeconds = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Draws the bytes 0x00, 0x01, ... so boundaries are predictable.
class CountingRandom : public RandomSource {
 public:
  // The multipart boundary is drawn from this source, so its text is known in advance: 30 bytes
  // 0x00 to 0x1d, written in hex, give the 60 characters 000102...1c1d that the range tests spell
  // out.
  Result<void> fill(void* buffer, size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i);
    return {};
  }
};

// Stands in for a system without entropy. A reply that draws no random bytes is unaffected by it,
// so a test has to ask for several ranges to reach the failure.
class FailingRandom : public RandomSource {
 public:
  Result<void> fill(void*, size_t) override { return fail("getrandom: no entropy"); }
};

// What the client sees once the dispatcher has committed the reply.
struct Reply {
  int Status = 0;
  HeaderMap Headers;
  std::string Body;
};

// The settings hold raw pointers to the random source and the media tables, and the log callback
// captures this. The fixture therefore has to outlive each use of settings_, and a test that swaps
// in a pointer to a local object must keep that object alive until its last send.
class FileResponderTest : public ::testing::Test {
 protected:
  FileResponderTest() {
    // The host's MIME database must not decide the tests' content types:
    // only the built-in table and this one line.
    dir_.writeFile("mime.types", "audio/mpeg mp3\n");
    mediaTypes_ = std::make_unique<MediaTypeRegistry>(MediaTypeSources{{}, {dir_.pathOf("mime.types")}});
    // No source files are given here, so .mp3 has no entry and its type has to come from the
    // content. Tests switch to this table to reach the sniffing path.
    builtinOnly_ = std::make_unique<MediaTypeRegistry>(MediaTypeSources{});
    settings_.BaseDirectory = dir_.path();
    settings_.MediaTypes = mediaTypes_.get();
    settings_.Random = &random_;
    settings_.Log = [this](std::string_view line) { logLines_.emplace_back(line); };
  }

  // A file of `size` bytes 0, 1, 2, ... modified at kFileSeconds and a half.
  void writeTrack(const std::string& path, size_t size) {
    // The pattern repeats after 251 bytes, a prime, so it does not line up with power-of-two
    // buffers. Offset 32768 holds 32768 % 251 = 138 rather than 0, and a piece sent twice or from
    // the wrong offset shows up in the comparison.
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 251);
    dir_.writeFile(path, content);
    // The extra half second checks that sub-second precision is dropped: an HTTP date can only
    // name kFileSeconds, and the file must still count as unmodified since then.
    dir_.setModifiedTime(path, kFileSeconds, 500000000);
  }
  // Must use the same formula as writeTrack, since tests compare a reply with this string or a
  // slice of it without reading the file back.
  std::string contentOf(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 251);
    return content;
  }

  // POST / as the upload route receives it, with `headers` added.
  static Request post(std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    // The path "/" ends in a slash, so a directory served for this request is not redirected
    // first. The file to send is named separately, by the relative path given to send.
    Request request;
    request.Method = "POST";
    request.Path = "/";
    request.Target = "/";
    for (const auto& [name, value] : headers) request.Headers.set(name, value);
    return request;
  }
  static Request withMethod(Request request, std::string method) {
    request.Method = std::move(method);
    return request;
  }

  // Preset headers play the part of earlier stages and must be set before the responder runs,
  // because it looks at some of them, such as Content-Type and Content-Encoding, when it builds
  // the reply.
  Reply send(const Request& request, std::string_view relativePath,
             std::initializer_list<std::pair<const char*, const char*>> presetHeaders = {}) {
    RecordingSink sink;
    ReplyWriter reply(sink);
    for (const auto& [name, value] : presetHeaders) reply.headers().set(name, value);
    sendFileResponse(reply, request, relativePath, settings_);
    // A reply without a body, such as a 304 or an answer to HEAD, may not have sent its header
    // yet. Without this call the sink would have no status or headers to report for it.
    reply.commitHeader();  // as the dispatcher does after the chain
    // The writer's own byte count must agree with what reached the sink, which is checked for each
    // reply that passes through this helper.
    EXPECT_EQ(reply.size(), static_cast<int64_t>(sink.body().size()));
    return {sink.status(), sink.sentHeaders(), sink.body()};
  }

  TempDir dir_;
  CountingRandom random_;
  std::unique_ptr<MediaTypeRegistry> mediaTypes_;
  std::unique_ptr<MediaTypeRegistry> builtinOnly_;
  FileResponderSettings settings_;
  std::vector<std::string> logLines_;
};

TEST_F(FileResponderTest, WholeFileCarriesLengthTypeAndLastModified) {
  writeTrack("assets/music/song.mp3", 100000);
  // The preset cross-origin header has to come through untouched beside the headers that the
  // responder adds.
  Reply r = send(post(), "assets/music/song.mp3", {{"Access-Control-Allow-Origin", "https://a.example"}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.first("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Headers.first("Content-Length"), "100000");
  EXPECT_EQ(r.Headers.first("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.Headers.first("Last-Modified"), kFileDate);
  EXPECT_EQ(r.Headers.first("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_FALSE(r.Headers.contains("Content-Range"));
  EXPECT_EQ(r.Body, contentOf(100000));
}

TEST_F(FileResponderTest, HeadSendsTheHeadersWithoutTheBody) {
  writeTrack("assets/flag.mp3", 1000);
  Reply r = send(withMethod(post(), "HEAD"), "assets/flag.mp3");
  EXPECT_EQ(r.Status, 200);
  // Content-Length still announces the 1000 bytes that a request with a body would get, although
  // none of them is sent.
  EXPECT_EQ(r.Headers.first("Content-Length"), "1000");
  EXPECT_EQ(r.Body, "");
}

// Covers the order of precedence: a preset Content-Type wins, then the file extension, then the
// content. page.HTML shows that the extension matches in any letter case and beats a body that is
// not HTML, while noext has no extension and is recognised by its markup.
TEST_F(FileResponderTest, ContentTypeFromHeaderTableOrSniffing) {
  settings_.MediaTypes = builtinOnly_.get();  // a host without a MIME database
  const struct {
    const char* name;
    // A std::string with an explicit length is needed where the content holds NUL bytes, which
    // would end a plain C string early.
    std::string content;
    const char* preset;  // Content-Type set by an earlier stage, or nullptr
    const char* want;
  } kCases[] = {
      {"id3.mp3", std::string("ID3\x04\x00\x00", 6) + std::string(600, '\xff'), nullptr, "audio/mpeg"},
      {"frames.mp3", std::string("\xff\xfb\x90\x00\x01", 5), nullptr, "application/octet-stream"},
      {"empty.mp3", "", nullptr, "text/plain; charset=utf-8"},
      {"page.HTML", "not html at all", nullptr, "text/html; charset=utf-8"},
      {"noext", "<html><body>", nullptr, "text/html; charset=utf-8"},
      {"id3.mp3", "ID3", "audio/x-custom", "audio/x-custom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.writeFile(c.name, c.content);
    Reply r = c.preset ? send(post(), c.name, {{"Content-Type", c.preset}}) : send(post(), c.name);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers.first("Content-Type"), c.want);
    EXPECT_EQ(r.Headers.first("Content-Length"), std::to_string(c.content.size()));
    // Sniffing has to read the start of the file, so this also checks that those bytes are still
    // sent and not lost from the front of the body.
    EXPECT_EQ(r.Body, c.content);
  }
}

TEST_F(FileResponderTest, ContentTypeEntryWithoutValuesIsKeptAndNothingIsSniffed) {
  dir_.writeFile("a.bin", "<html>");
  RecordingSink sink;
  ReplyWriter reply(sink);
  // This creates a header entry that exists but holds no values. The presence of the entry is what
  // stops sniffing: "<html>" would otherwise be detected as HTML. The send helper cannot be used,
  // because its presets each carry a value.
  reply.headers().setValues("Content-Type", {});
  sendFileResponse(reply, post(), "a.bin", settings_);
  ASSERT_NE(sink.sentHeaders().find("Content-Type"), nullptr);
  EXPECT_TRUE(sink.sentHeaders().find("Content-Type")->empty());
  EXPECT_EQ(sink.body(), "<html>");
}

// The header is only a label here, and the file's 100 bytes go out unchanged. A whole reply with a
// preset encoding announces no length, whereas a range reply still does: bytes 0-9 give 10.
TEST_F(FileResponderTest, ContentEncodingLeavesAWholeReplyWithoutLength) {
  writeTrack("a.mp3", 100);
  Reply r = send(post(), "a.mp3", {{"Content-Encoding", "gzip"}});
  EXPECT_FALSE(r.Headers.contains("Content-Length"));
  EXPECT_EQ(r.Body.size(), 100u);
  r = send(post({{"Range", "bytes=0-9"}}), "a.mp3", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.Headers.first("Content-Length"), "10");
}

// Shared shape of the error replies. The headers that describe a file must be gone, so that a
// client does not apply them to the error text. Content-Range is left to the callers, because one
// kind of 416 carries it and the other does not.
void expectPlainError(const Reply& r, int status, std::string_view body) {
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Body, body);
  EXPECT_EQ(r.Headers.first("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Headers.first("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.Headers.contains("Last-Modified"));
  EXPECT_FALSE(r.Headers.contains("Accept-Ranges"));
  EXPECT_FALSE(r.Headers.contains("Content-Length"));
}

TEST_F(FileResponderTest, MissingFileIsAPlain404) {
  Reply r = send(post(), "assets/flag.mp3",
                 {{"Access-Control-Allow-Origin", "https://a.example"}, {"Cache-Control", "max-age=60"}});
  expectPlainError(r, 404, "404 page not found\n");
  EXPECT_EQ(r.Body.size(), 19u);
  EXPECT_TRUE(logLines_.empty());
  EXPECT_EQ(r.Headers.first("Access-Control-Allow-Origin"), "https://a.example");
  // Cache-Control was meant for the file. Left on the reply, max-age=60 would let a cache go on
  // answering 404 for a minute after the file appears.
  EXPECT_FALSE(r.Headers.contains("Cache-Control"));
}

// With a regular file where a directory is expected, open reports ENOTDIR rather than ENOENT. Both
// depths are tried: the file as the direct parent of the name, and as a component further up.
TEST_F(FileResponderTest, RegularFileOnThePathIsA404ThroughTheWalk) {
  dir_.writeFile("assets", "not a directory");
  expectPlainError(send(post(), "assets/music/song.mp3"), 404, "404 page not found\n");
  expectPlainError(send(post(), "assets/flag.mp3"), 404, "404 page not found\n");
  EXPECT_TRUE(logLines_.empty());
}

// The link's target is relative to its own directory, so loop.mp3 points at itself. The second
// request is refused with a message of its own instead of a system error text.
TEST_F(FileResponderTest, OtherOpenFailuresAre500AndLogged) {
  dir_.makeDirectory("assets");
  dir_.makeSymlink("loop.mp3", "assets/loop.mp3");  // ELOOP, and the walk cannot stat it either
  expectPlainError(send(post(), "assets/loop.mp3"), 500, "500 Internal Server Error\n");
  // The length 14 keeps the NUL inside the path. Without it the string would end at "assets/a",
  // which does not exist, and the request would test a plain 404 instead.
  expectPlainError(send(post(), std::string("assets/a\0b.mp3", 14)), 500, "500 Internal Server Error\n");
  EXPECT_EQ(logLines_, (std::vector<std::string>{
                           "http: error opening file: open assets/loop.mp3: " + std::string(std::strerror(ELOOP)),
                           "http: error opening file: invalid character in file path",
                       }));
}

TEST_F(FileResponderTest, FullDescriptorTableIsA500AndLoggedNotA404) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own while they check
  // (a pipe to probe memory, say), and this test leaves the process none;
  // the release suite covers it.
  GTEST_SKIP() << "leaves no descriptor, which a sanitizer runtime also needs";
#endif
  // The file is created before the child uses up the descriptors, since creating it needs one too.
  writeTrack("assets/flag.mp3", 10);
  // 0: as expected; 1: the limit could not be lowered; 2: another reply;
  // 3: another log.
  const int status = exitStatusInChild([&] {
    if (!leaveNoFreeDescriptor()) return 1;
    Reply r = send(post(), "assets/flag.mp3");
    if (r.Status != 500 || r.Body != "500 Internal Server Error\n") return 2;
    const std::vector<std::string> wanted = {"http: error opening file: open assets/flag.mp3: " +
                                             std::string(std::strerror(EMFILE))};
    // Lines logged in the child stay in the child's copy of logLines_, so they have to be compared
    // here and reported through the exit status.
    return logLines_ == wanted ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(FileResponderTest, UnreadableFileIsA403) {
  writeTrack("assets/flag.mp3", 10);
  ASSERT_EQ(::chmod(dir_.pathOf("assets/flag.mp3").c_str(), 0), 0);
  if (::geteuid() != 0) {
    expectPlainError(send(post(), "assets/flag.mp3"), 403, "403 Forbidden\n");
    return;
  }
  // Root reads files whatever their mode: serve from a child that has given
  // up root for an unprivileged user, and let it report through its status.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The chmod above lets the unprivileged user pass through the temporary directory. Without it,
  // access could be denied at the directory and the file's own mode would not be tested.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it neither runs the rest of the test program
  // nor destroys its copy of the fixture, whose directory the parent still uses. A failed
  // expectation inside it would not reach the parent, hence the exit codes.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group has to go first: once setuid has given up root, the process no longer has the
    // right to change its group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    Reply r = send(post(), "assets/flag.mp3");
    const bool ok =
        r.Status == 403 && r.Body == "403 Forbidden\n" && r.Headers.first("X-Content-Type-Options") == "nosniff";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is caught
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop root; 1: wrong reply";
}

// classifyOpenError takes the base directory and the path because some codes need a look at the
// file system, while classifySystemError has nothing but the code to go by.
TEST(OpenFailureTest, PermissionErrorsAre403AndMissingFilesAre404) {
  // The mapping behind UnreadableFileIsA403, also where that one is skipped.
  EXPECT_EQ(classifyOpenError(Error{"open: denied", EACCES}, ".", "assets/x"), OpenFailure::PermissionDenied);
  EXPECT_EQ(classifyOpenError(Error{"open: denied", EPERM}, ".", "assets/x"), OpenFailure::PermissionDenied);
  EXPECT_EQ(classifyOpenError(Error{"open: missing", ENOENT}, ".", "assets/x"), OpenFailure::NotFound);
  EXPECT_EQ(classifySystemError(Error{"stat: denied", EACCES}), OpenFailure::PermissionDenied);
  EXPECT_EQ(classifySystemError(Error{"stat: io", EIO}), OpenFailure::Other);
}

TEST(OpenFailureTest, ServerSideFailuresOfAFileThatIsThereAreNeverNotFound) {
  // The walk after a failure reaches the file itself, a regular file: only
  // a non-directory on the way (ENOTDIR) may turn a failure into NotFound.
  TempDir dir;
  dir.writeFile("assets/flag.mp3", "ID3");
  for (int code : {EMFILE, ENFILE, ENOMEM, EIO}) {
    SCOPED_TRACE(std::strerror(code));
    EXPECT_EQ(classifyOpenError(Error{"open failed", code}, dir.path(), "assets/flag.mp3"), OpenFailure::Other);
  }
  // Here the walk meets flag.mp3, a regular file, before it reaches the last component x, so
  // nothing can exist at that path and the failure becomes NotFound.
  EXPECT_EQ(classifyOpenError(Error{"open failed", ENOTDIR}, dir.path(), "assets/flag.mp3/x"), OpenFailure::NotFound);
}

// The name is resolved as if the directory were its root, so leading ".." parts have nowhere to
// climb: "../../etc/passwd" shrinks to "etc/passwd" and lands below assets. Repeated slashes and
// "." parts collapse, an empty name gives the directory itself, and two empty parts give ".".
TEST(OpenFailureTest, JoinKeepsTheNameBelowTheDirectoryPart) {
  const struct {
    const char* directory;
    const char* name;
    const char* want;
  } kCases[] = {
      {"assets/", "flag.mp3", "assets/flag.mp3"},
      {"", "flag.mp3", "flag.mp3"},
      {"assets/", "../../etc/passwd", "assets/etc/passwd"},
      {"assets//music/", "./a//b.mp3", "assets/music/a/b.mp3"},
      {"assets/", "", "assets"},
      {"", "", "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.directory) + "|" + c.name);
    EXPECT_EQ(joinUnderDirectory(c.directory, c.name), c.want);
  }
}

// The directory's name ends in .mp3, yet type, length and date must be those of index.html. Only
// the index gets the fixed time, so a date taken from the directory would fail the comparison.
TEST_F(FileResponderTest, DirectoryWithIndexSendsTheIndexAsHtml) {
  dir_.writeFile("assets/music/album.mp3/index.html", "<p>album</p>");
  dir_.setModifiedTime("assets/music/album.mp3/index.html", kFileSeconds);
  Reply r = send(post(), "assets/music/album.mp3");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.first("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Headers.first("Content-Length"), "12");
  EXPECT_EQ(r.Headers.first("Last-Modified"), kFileDate);
  EXPECT_EQ(r.Body, "<p>album</p>");
}

// The entries are created out of order and must come back sorted by byte value: space, then ".",
// then ":". The name a:b is linked as ./a:b because a browser would read the "a:" as a URL scheme,
// and the space is escaped in the link but not in the visible text.
TEST_F(FileResponderTest, DirectoryWithoutIndexSendsTheListing) {
  dir_.writeFile("assets/music/album.mp3/b", "b");
  dir_.writeFile("assets/music/album.mp3/a.mp3", "a");
  dir_.writeFile("assets/music/album.mp3/a:b", "colon");
  dir_.writeFile("assets/music/album.mp3/a b", "space");
  dir_.makeDirectory("assets/music/album.mp3/c");
  // Adding an entry updates the directory's own modification time, so the time has to be set after
  // the last one is created.
  dir_.setModifiedTime("assets/music/album.mp3", kFileSeconds);
  Reply r = send(post(), "assets/music/album.mp3");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.first("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Headers.first("Last-Modified"), kFileDate);
  EXPECT_FALSE(r.Headers.contains("Accept-Ranges"));
  EXPECT_FALSE(r.Headers.contains("Content-Length"));
  EXPECT_EQ(r.Body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"a.mp3\">a.mp3</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"c/\">c/</a>\n"
            "</pre>\n");
}

TEST_F(FileResponderTest, DirectoryListingHonoursIfModifiedSinceOnGet) {
  dir_.makeDirectory("album.mp3");
  dir_.setModifiedTime("album.mp3", kFileSeconds);
  Request get = withMethod(post({{"If-Modified-Since", kFileDate}}), "GET");
  Reply r = send(get, "album.mp3");
  EXPECT_EQ(r.Status, 304);
  EXPECT_EQ(r.Body, "");
  // The same date on a POST is ignored, and the listing is sent in full.
  EXPECT_EQ(send(post({{"If-Modified-Since", kFileDate}}), "album.mp3").Status, 200);
}

// The request path is judged apart from the relative path, which names an existing file or
// directory in each row. A ".." is refused only as a whole segment, with either slash as
// separator, so "/a..b/" passes. Redirects are relative and keep the query: "/music" with q=1
// becomes "music/?q=1", and an empty path becomes "./".
TEST_F(FileResponderTest, RequestPathRulesComeFirst) {
  writeTrack("assets/flag.mp3", 10);
  dir_.makeDirectory("assets/music");
  const struct {
    const char* path;
    const char* query;
    const char* relative;
    int status;
    const char* location;
  } kCases[] = {
      {"/a/../b", "", "assets/flag.mp3", 400, nullptr},
      {"/a\\..\\b", "", "assets/flag.mp3", 400, nullptr},
      {"/..", "", "assets/flag.mp3", 400, nullptr},
      {"/a..b/", "", "assets/flag.mp3", 200, nullptr},
      {"/x/index.html", "", "assets/flag.mp3", 301, "./"},
      {"/x/index.html", "q=1", "assets/flag.mp3", 301, "./?q=1"},
      {"/music", "q=1", "assets/music", 301, "music/?q=1"},  // a directory needs the trailing "/"
      {"", "", "assets/music", 301, "./"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Request request = post();
    request.Path = c.path;
    request.RawQuery = c.query;
    Reply r = send(request, c.relative);
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.Body, "invalid URL path\n");
    }
    if (c.location != nullptr) {
      EXPECT_EQ(r.Headers.first("Location"), c.location);
      EXPECT_EQ(r.Body, "");
    }
  }
}

// A modification time of zero counts as no time at all: no Last-Modified is sent, and a date
// condition has nothing to be compared with.
TEST_F(FileResponderTest, EpochTimeSendsNoLastModifiedAndIgnoresDates) {
  dir_.writeFile("a.mp3", "ID3data");
  dir_.setModifiedTime("a.mp3", 0);
  Reply r = send(post({{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}), "a.mp3");
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(r.Headers.contains("Last-Modified"));
  EXPECT_EQ(r.Body, "ID3data");
}

// No ETag is set on these replies, so a named tag such as "x" cannot match, while "*" matches
// because the file exists. A failed If-None-Match gives 304 for GET and HEAD but 412 for other
// methods. Where two conditions meet, the row is chosen so that the lower-ranked one alone would
// give a different status.
TEST_F(FileResponderTest, PreconditionOutcomes) {
  writeTrack("a.mp3", 2000);
  const std::string before = formatHttpDate(kFileSeconds - 1);
  const std::string after = formatHttpDate(kFileSeconds + 1);
  const struct {
    const char* method;
    // The values are owned strings because some of them are dates computed above rather than
    // literals.
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
    size_t bodySize;
  } kCases[] = {
      // What POST / can meet.
      {"POST", {{"If-None-Match", "*"}}, 412, 0},
      {"POST", {{"If-None-Match", "\"x\", *"}}, 412, 0},
      {"POST", {{"If-None-Match", "\"x\""}}, 200, 2000},
      {"POST", {{"If-Match", "\"x\""}}, 412, 0},
      {"POST", {{"If-Match", "*"}}, 200, 2000},
      {"POST", {{"If-Match", "\"x\", *"}}, 200, 2000},
      {"POST", {{"If-Unmodified-Since", before}}, 412, 0},
      {"POST", {{"If-Unmodified-Since", kFileDate}}, 200, 2000},  // file time is kFileDate and a half
      {"POST", {{"If-Unmodified-Since", "garbage"}}, 200, 2000},
      {"POST", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, 2000},  // If-Match outranks
      {"POST", {{"If-Modified-Since", after}}, 200, 2000},                        // GET and HEAD only
      {"POST", {{"Range", "bytes=0-1023"}, {"If-Range", before}}, 206, 1024},     // If-Range too
      // GET and HEAD.
      {"GET", {{"If-None-Match", "*"}}, 304, 0},
      {"HEAD", {{"If-None-Match", "*"}}, 304, 0},
      {"GET", {{"If-Modified-Since", kFileDate}}, 304, 0},
      {"GET", {{"If-Modified-Since", before}}, 200, 2000},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}}, 200, 2000},  // tag list outranks
      {"GET", {{"Range", "bytes=0-1023"}, {"If-Range", before}}, 200, 2000},
      {"GET", {{"Range", "bytes=0-1023"}, {"If-Range", kFileDate}}, 206, 1024},
      {"GET", {{"Range", "bytes=0-1023"}, {"If-Range", "\"x\""}}, 200, 2000},
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412, 0},
  };
  for (const auto& c : kCases) {
    Request request = withMethod(post(), c.method);
    std::string trace = c.method;
    for (const auto& [name, value] : c.headers) {
      request.Headers.set(name, value);
      trace += std::string(" ") + name + ": " + value;
    }
    SCOPED_TRACE(trace);
    Reply r = send(request, "a.mp3");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body.size(), c.bodySize);
    // The date is expected on 304 and 412 replies as well as on successful ones. It stays on a 304
    // because there is no ETag to take its place.
    EXPECT_EQ(r.Headers.first("Last-Modified"), kFileDate);
    if (c.status == 412 || c.status == 304) {
      EXPECT_FALSE(r.Headers.contains("Content-Type"));
      EXPECT_FALSE(r.Headers.contains("Content-Length"));
      EXPECT_FALSE(r.Headers.contains("Accept-Ranges"));
    }
  }
}

TEST_F(FileResponderTest, SingleRangeSendsThatSlice) {
  writeTrack("a.mp3", 100);
  // An open-ended range runs to the last byte: 90 to 99 of 100, which is 10 bytes. Content-Length
  // counts the slice, and the full size appears only in Content-Range.
  Reply r = send(post({{"Range", "bytes=90-"}}), "a.mp3");
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Headers.first("Content-Range"), "bytes 90-99/100");
  EXPECT_EQ(r.Headers.first("Content-Length"), "10");
  EXPECT_EQ(r.Headers.first("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.Headers.first("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Body, contentOf(100).substr(90));
}

TEST_F(FileResponderTest, SeveralRangesSendAMultipartBody) {
  writeTrack("a.mp3", 100);
  Reply r = send(post({{"Range", "bytes=0-9,90-99"}}), "a.mp3");
  const std::string boundary = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Headers.first("Content-Type"), "multipart/byteranges; boundary=" + boundary);
  // The length covers the part headers too: 122 bytes before the first slice, 126 before the
  // second and 68 for the closing boundary, plus two slices of 10, make 336.
  EXPECT_EQ(r.Headers.first("Content-Length"), "336");
  EXPECT_FALSE(r.Headers.contains("Content-Range"));
  const std::string content = contentOf(100);
  EXPECT_EQ(r.Body, "--" + boundary + "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: audio/mpeg\r\n\r\n" +
                        content.substr(0, 10) + "\r\n--" + boundary +
                        "\r\nContent-Range: bytes 90-99/100\r\nContent-Type: audio/mpeg\r\n\r\n" + content.substr(90) +
                        "\r\n--" + boundary + "--\r\n");
}

TEST_F(FileResponderTest, RefusedRangesAreErrorReplies) {
  writeTrack("a.mp3", 100);
  // The last byte of the file is number 99, so a range from 100 is well formed but selects
  // nothing, and the reply tells the client the real size. The range 5-2 below is malformed and
  // gets no Content-Range.
  Reply r = send(post({{"Range", "bytes=100-"}}), "a.mp3");
  expectPlainError(r, 416, "invalid range: failed to overlap\n");
  EXPECT_EQ(r.Headers.first("Content-Range"), "bytes */100");

  r = send(post({{"Range", "bytes=5-2"}}), "a.mp3");
  expectPlainError(r, 416, "invalid range\n");
  EXPECT_FALSE(r.Headers.contains("Content-Range"));

  FailingRandom failing;
  settings_.Random = &failing;
  // Two ranges need a random boundary. When none can be drawn, the reply must turn into a clean
  // 500 before any part has been sent.
  expectPlainError(send(post({{"Range", "bytes=0-9,90-99"}}), "a.mp3"), 500, "500 Internal Server Error\n");
}

// A sink that truncates a file once `after` body bytes have come, as when
// the file shrinks while its reply is sent.
class TruncatingSink : public RecordingSink {
 public:
  TruncatingSink(std::string path, size_t after, off_t to) : truncate_(std::move(path), after, to) {}
  // The bytes are recorded first and the running total is reported afterwards, so the file shrinks
  // between this piece and the next read.
  Result<size_t> write(std::string_view bytes) override {
    auto written = RecordingSink::write(bytes);
    truncate_.sent(body().size());
    return written;
  }

 private:
  testing_support::TruncateOnce truncate_;
};

TEST_F(FileResponderTest, FileThatShrinksWhileSentIsLoggedWithItsShortfall) {
  const std::string boundary = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  const std::string content = contentOf(100000);
  // Copied in 32 KiB pieces: the file shrinks to 40000 bytes once the first
  // piece has gone, so the second is short and the third finds nothing.
  const struct {
    // An empty string means that no Range header is sent at all.
    const char* range;
    std::string wantBody;
    // The length goes out before the file shrinks, so it still promises the full size. For two
    // ranges that is 100000 bytes plus 129, 135 and 68 bytes of framing, 100332 in all.
    std::string wantAnnounced;
  } kCases[] = {
      {"", content.substr(0, 40000), "100000"},
      {"bytes=1000-", content.substr(1000, 39000), "99000"},
      {"bytes=0-49999,50000-",
       "--" + boundary + "\r\nContent-Range: bytes 0-49999/100000\r\nContent-Type: audio/mpeg\r\n\r\n" +
           content.substr(0, 40000),
       "100332"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    // The previous case left the file truncated, so it is written anew each time.
    writeTrack("assets/music/song.mp3", 100000);
    TruncatingSink sink(dir_.pathOf("assets/music/song.mp3"), 32768, 40000);
    ReplyWriter reply(sink);
    Request request = *c.range != '\0' ? post({{"Range", c.range}}) : post();
    ::testing::internal::CaptureStderr();
    sendFileResponse(reply, request, "assets/music/song.mp3", settings_);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(sink.sentHeaders().first("Content-Length"), c.wantAnnounced);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not tens of thousands of
    // binary bytes.
    EXPECT_TRUE(sink.body() == c.wantBody) << sink.body().size();
    EXPECT_EQ(reply.size(), static_cast<int64_t>(c.wantBody.size()));
    // "YYYY/MM/DD HH:MM:SS " and the one line.
    ASSERT_GE(log.size(), 20u) << log;
    // The count includes part headers already sent: in the multipart case the 129 bytes before the
    // first slice and 40000 from the file make 40129 of 100332. The line is read from stderr and
    // not from settings_.Log.
    EXPECT_EQ(log.substr(20), "http: file assets/music/song.mp3 ended after " + std::to_string(c.wantBody.size()) +
                                  " of " + c.wantAnnounced + " bytes: the reply was cut short\n");
  }

  // A client that leaves is no fault of the file: nothing is logged.
  writeTrack("assets/music/song.mp3", 100000);
  RecordingSink gone;
  gone.failWrites();
  ReplyWriter reply(gone);
  ::testing::internal::CaptureStderr();
  sendFileResponse(reply, post(), "assets/music/song.mp3", settings_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FileResponderTest, ClosesEveryFileItOpens) {
  writeTrack("a.mp3", 100);
  dir_.writeFile("indexed/index.html", "x");
  dir_.writeFile("listed/a", "x");
  const size_t before = testing_support::openDescriptorCount();
  send(post(), "a.mp3");
  send(post({{"Range", "bytes=0-9,20-29"}}), "a.mp3");
  send(post({{"If-Match", "\"x\""}}), "a.mp3");
  send(post(), "indexed");
  send(post(), "listed");
  send(post(), "missing.mp3");
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
}

}  // namespace
}  // namespace encore
