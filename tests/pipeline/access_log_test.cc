#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "server/pipeline/access_log_line.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/quoted_path.h"
#include "server/pipeline/router.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordingSink;
using testing_support::StringBody;

// 2024/01/02 15:04:05 in UTC, the time zone the tests run in.
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 15h + 4min + 5s;

// Changes the zone of the whole process. The 1 overrides a TZ that is already set, and tzset()
// makes the C library take up the new value.
void useUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

AccessLogEntry healthEntry() {
  AccessLogEntry entry;
  entry.Time = kTime;
  entry.Status = 200;
  // Nanoseconds, printed as 1.234567ms.
  entry.Latency = 1234567;
  entry.ClientAddress = "127.0.0.1";
  entry.Method = "GET";
  entry.Path = "/health";
  return entry;
}

TEST(FormatAccessLineTest, PlainLineHasTheExactColumns) {
  useUtc();
  // Latency is right-aligned in 13 columns and the address in 15, while the method is left-aligned
  // in 7. The 10 characters of 1.234567ms thus get 3 spaces of padding besides the one after the
  // bar.
  EXPECT_EQ(formatAccessLine(healthEntry(), false),
            "[ENCORE] 2024/01/02 - 15:04:05 | 200 |    1.234567ms |       127.0.0.1 | GET      \"/health\"\n");
}

TEST(FormatAccessLineTest, ColouredLineWrapsStatusAndMethod) {
  useUtc();
  // The colour also covers the spaces around the value, and the reset comes before what follows,
  // so the bars keep the terminal's own colour.
  EXPECT_EQ(formatAccessLine(healthEntry(), true),
            "[ENCORE] 2024/01/02 - 15:04:05 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       127.0.0.1 |"
            "\x1b[97;44m GET     \x1b[0m \"/health\"\n");
}

// The columns after the latency are kept from one line to the next while
// they match: each line in turn must still show its own client, method,
// path and colour, whatever came before it.
TEST(FormatAccessLineTest, EachLineShowsItsOwnClientMethodAndPath) {
  useUtc();
  const std::string plain = "[ENCORE] 2024/01/02 - 15:04:05 | 200 |    1.234567ms | ";
  const std::string coloured = "[ENCORE] 2024/01/02 - 15:04:05 |\x1b[97;42m 200 \x1b[0m|    1.234567ms | ";
  const std::string longPath = "/" + std::string(2000, 'a');
  const struct {
    std::string_view client;
    std::string_view method;
    std::string path;
    bool colour;
    std::string tail;
  } kLines[] = {
      {"127.0.0.1", "GET", "/health", false, "      127.0.0.1 | GET      \"/health\"\n"},
      {"127.0.0.1", "GET", "/health", false, "      127.0.0.1 | GET      \"/health\"\n"},
      {"127.0.0.1", "GET", "/health", true, "      127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/health\"\n"},
      {"127.0.0.1", "GET", "/health", false, "      127.0.0.1 | GET      \"/health\"\n"},
      {"127.0.0.2", "GET", "/health", false, "      127.0.0.2 | GET      \"/health\"\n"},
      {"127.0.0.2", "POST", "/health", false, "      127.0.0.2 | POST     \"/health\"\n"},
      {"127.0.0.2", "POST", "/healt", false, "      127.0.0.2 | POST     \"/healt\"\n"},
      {"127.0.0.2", "POST", "/healt?", false, "      127.0.0.2 | POST     \"/healt?\"\n"},
      {"127.0.0.2", "POST", longPath, false, "      127.0.0.2 | POST     \"" + longPath + "\"\n"},
      {"127.0.0.2", "POST", "/healt?", false, "      127.0.0.2 | POST     \"/healt?\"\n"},
      {"", "GET", "/health", false, "                | GET      \"/health\"\n"},
  };
  for (const auto& c : kLines) {
    SCOPED_TRACE(std::string(c.client) + " " + std::string(c.method) + " " + c.path.substr(0, 10));
    AccessLogEntry entry = healthEntry();
    entry.ClientAddress = c.client;
    entry.Method = c.method;
    entry.Path = c.path;
    EXPECT_EQ(formatAccessLine(entry, c.colour), (c.colour ? coloured : plain) + c.tail);
  }
}

TEST(FormatAccessLineTest, ColumnsCountCharactersAndNeverCut) {
  useUtc();
  AccessLogEntry entry = healthEntry();
  entry.Status = 404;
  entry.Latency = 52300;  // "52.3µs": 7 bytes, 6 characters
  entry.ClientAddress = "2001:db8:85a3::8a2e:370:7334";
  entry.Method = "PROPFIND";
  entry.Path = "/a b";
  // Counted in characters, 52.3µs gets 7 spaces of padding; counting its 7 bytes would give 6 and
  // shift the bar. The address has 28 characters and the method 8, more than their columns hold,
  // and both are printed whole.
  EXPECT_EQ(formatAccessLine(entry, false),
            "[ENCORE] 2024/01/02 - 15:04:05 | 404 |        52.3\u00b5s | 2001:db8:85a3::8a2e:370:7334 | PROPFIND  "
            "\"/a b\"\n");
}

TEST(FormatAccessLineTest, ErrorsFollowTheLine) {
  useUtc();
  AccessLogEntry entry = healthEntry();
  std::vector<Error> errors;
  // Ten errors reach the step from #09 to #10, where the zero padding ends.
  for (int i = 1; i <= 10; ++i) errors.push_back(Error{"failure " + std::to_string(i)});
  entry.ErrorText = formatErrorText(errors);
  std::string line = formatAccessLine(entry, false);
  EXPECT_NE(line.find("\"/health\"\nError #01: failure 1\nError #02: failure 2\n"), std::string::npos);
  EXPECT_TRUE(line.ends_with("Error #09: failure 9\nError #10: failure 10\n"));
  EXPECT_EQ(formatErrorText({}), "");
}

// 299 shows that the green holds beyond 200 itself, and 101 shares its red with 500.
TEST(FormatAccessLineTest, StatusColourFollowsTheStatusClass) {
  useUtc();
  const struct {
    int status;
    std::string_view colour;
  } kCases[] = {
      {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"},  // green
      {301, "\x1b[90;47m"},                        // white
      {404, "\x1b[90;43m"},                        // yellow
      {101, "\x1b[97;41m"}, {500, "\x1b[97;41m"},  // red for the rest
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    AccessLogEntry entry = healthEntry();
    entry.Status = c.status;
    // The bars on both sides tie the match to the status column, so the method's colour cannot
    // satisfy it.
    const std::string want = "|" + std::string(c.colour) + " " + std::to_string(c.status) + " \x1b[0m|";
    EXPECT_NE(formatAccessLine(entry, true).find(want), std::string::npos) << formatAccessLine(entry, true);
  }
}

TEST(FormatAccessLineTest, MethodColourFollowsTheMethod) {
  useUtc();
  const struct {
    std::string_view method;
    std::string_view colour;
  } kCases[] = {
      {"GET", "\x1b[97;44m"},
      {"POST", "\x1b[97;46m"},
      {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},
      {"PATCH", "\x1b[97;42m"},
      {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"},
      // Methods without a colour of their own, case counting, get none.
      {"get", "\x1b[0m"},
      {"CONNECT", "\x1b[0m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    AccessLogEntry entry = healthEntry();
    entry.Method = c.method;
    std::string padded(c.method);
    // Pads to the width of the method column. The longest names here, OPTIONS and CONNECT, have
    // exactly 7 characters, so resize cuts nothing.
    padded.resize(7, ' ');
    const std::string want = "|" + std::string(c.colour) + " " + padded + " \x1b[0m \"/health\"\n";
    EXPECT_TRUE(formatAccessLine(entry, true).ends_with(want)) << formatAccessLine(entry, true);
  }
}

TEST(QuotePathTest, EscapesWhatCouldBreakOrHideInTheLine) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"/health?x=1", R"("/health?x=1")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/\a\b\f\n\r\t\v", R"("/\a\b\f\n\r\t\v")"},
      {std::string("/\x00\x01\x1b\x7f", 5), R"("/\x00\x01\x1b\x7f")"},
      {"/caf\u00e9/\u65e5\u672c/\u00bd/\u00a7/\u20ac/\u0301",
       "\"/caf\u00e9/\u65e5\u672c/\u00bd/\u00a7/\u20ac/\u0301\""},
      {"/a b", R"("/a b")"},                        // the ASCII space stays
      {"/a\u00a0b\u2028", R"("/a\u00a0b\u2028")"},  // other spaces do not
      {"/\u0085\u200b", R"("/\u0085\u200b")"},      // C1 control, format character
      {"/\U0001d400", "\"/\U0001d400\""},           // a letter above U+FFFF
      {"/\U000e0001", R"("/\U000e0001")"},          // a format character above U+FFFF
      {"/\U000f0000", R"("/\U000f0000")"},          // private use
      {"/\xff\xc3", R"("/\xff\xc3")"},              // invalid and truncated UTF-8
      {"/\xc0\xaf", R"("/\xc0\xaf")"},              // overlong "/"
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},      // a surrogate
      {"/\xe2\x82", R"("/\xe2\x82")"},              // cut-off euro sign
      {"", R"("")"},
      {"\"x\u00e9y\\", "\"\\\"x\u00e9y\\\\\""},  // escapes at both ends, plain text around a letter
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quotePath(c.in), c.want);
  }
}

TEST(QuotePathTest, CountsCodePointsWithInvalidBytesAsOne) {
  EXPECT_EQ(countCodePoints(""), 0u);
  EXPECT_EQ(countCodePoints("52.3\u00b5s"), 6u);
  EXPECT_EQ(countCodePoints("\U0001d400\u65e5"), 2u);
  EXPECT_EQ(countCodePoints("\xff\xe2\x82x"), 4u);
  EXPECT_EQ(countCodePoints("GET"), 3u);
  // Two-byte forms: valid ones are one character, broken or overlong ones
  // one per byte; and ASCII runs longer than a word before them.
  EXPECT_EQ(countCodePoints("\xdf\xbf"), 1u);
  EXPECT_EQ(countCodePoints("\xc1\xbf"), 2u);
  EXPECT_EQ(countCodePoints("\xc3("), 2u);
  EXPECT_EQ(countCodePoints("ab\xc3"), 3u);
  EXPECT_EQ(countCodePoints("123456789.5\u00b5s"), 13u);
}

TEST(AccessLogColourTest, OnlyATerminalWithAUsefulTermGetsColour) {
  int pipeEnds[2];
  // A pipe is a valid open descriptor but no terminal, so a good TERM value alone must not bring
  // colour.
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_FALSE(accessLogUsesColour(pipeEnds[1], "xterm"));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_FALSE(accessLogUsesColour(-1, "xterm"));

  // Opens a pseudo-terminal, so the test does not depend on how it was started. O_NOCTTY keeps it
  // from becoming the controlling terminal of the process.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(accessLogUsesColour(terminal, "xterm-256color"));
  // An unset TERM does not rule out colour, but "dumb" does.
  EXPECT_TRUE(accessLogUsesColour(terminal, nullptr));
  EXPECT_FALSE(accessLogUsesColour(terminal, "dumb"));
  close(terminal);
}

// Two access-log stages around a chain, as the service runs them, with a
// monotonic clock that moves by a fixed step at every reading, on a loop
// whose round began at kTime.
class AccessLogStageTest : public testing::Test {
 protected:
  void SetUp() override {
    useUtc();
    AccessLogSettings settings;
    settings.Output = [this](std::string_view line) { lines_.emplace_back(line); };
    settings.OutputDescriptor = -1;
    settings.MonotonicClock = [this] { return std::chrono::steady_clock::time_point{} + 700ms * monoReadings_++; };
    loop_.Clock.set(std::chrono::steady_clock::time_point{}, kTime);
    router_.use(newAccessLogStage(settings));
    router_.use(newAccessLogStage(settings));
  }

  RecordingSink serve(Request request) {
    if (request.RemoteAddr.empty()) request.RemoteAddr = "127.0.0.1:43210";
    request.Body = &body_;
    request.Loop = &loop_;
    RecordingSink sink;
    router_.serve(request, sink);
    return sink;
  }

  static Request get(std::string path, std::string query = "") {
    Request request;
    request.Method = "GET";
    request.Path = std::move(path);
    request.RawQuery = std::move(query);
    return request;
  }

  Router router_;
  StringBody body_{""};
  std::vector<std::string> lines_;
  LoopServices loop_;
  int monoReadings_ = 0;
};

TEST_F(AccessLogStageTest, EachStageWritesOneLineInnerFirst) {
  router_.handle("GET", "/health", [](RequestContext& c) { c.writeJson(200, {{"status", "ok"}}); });
  serve(get("/health", "x=1"));
  // Monotonic readings: A starts at 0 s, B at 0.7 s, B ends at 1.4 s, A at
  // 2.1 s; each line's time is the round's wall reading plus the time since.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "[ENCORE] 2024/01/02 - 15:04:06 | 200 |         700ms |       127.0.0.1 | GET      \"/health?x=1\"\n");
  EXPECT_EQ(lines_[1],
            "[ENCORE] 2024/01/02 - 15:04:07 | 200 |          2.1s |       127.0.0.1 | GET      \"/health?x=1\"\n");
}

TEST_F(AccessLogStageTest, LogsThePathAsItWasWhenTheStageStarted) {
  // The handler changes the path before either stage formats its line, so a path read only at the
  // end would show /rewritten.
  router_.handle("GET", "/health", [](RequestContext& c) { c.request().Path = "/rewritten"; });
  serve(get("/health"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("\"/health\"\n"), std::string::npos);
}

TEST_F(AccessLogStageTest, NotFoundIsLoggedBeforeItsBodyIsWritten) {
  RecordingSink sink = serve(get("/missing\n\"x\""));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("| 404 |"), std::string::npos);
  EXPECT_NE(lines_[0].find(R"("/missing\n\"x\"")"), std::string::npos);
  // The newline in the path is escaped, so the one that ends the line is the only one.
  EXPECT_EQ(std::count(lines_[0].begin(), lines_[0].end(), '\n'), 1);
  EXPECT_EQ(sink.body(), "404 page not found");
}

TEST_F(AccessLogStageTest, StatusAndErrorsOfLaterStagesAreLogged) {
  // Runs after both log stages have started and before the handler, so its error and status must
  // reach both lines on the way back.
  router_.use([](RequestContext& c) {
    c.recordError(Error{"write: broken pipe"});
    c.abortWithStatus(403);
  });
  // Registered so that the route exists; getting here would mean that the abort did not stop the
  // chain.
  router_.handle("POST", "/", [](RequestContext&) { FAIL() << "the chain was stopped"; });
  Request request;
  request.Method = "POST";
  request.Path = "/";
  serve(std::move(request));
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& line : lines_) {
    EXPECT_NE(line.find("| 403 |"), std::string::npos);
    EXPECT_TRUE(line.ends_with("| POST     \"/\"\nError #01: write: broken pipe\n")) << line;
  }
}

TEST_F(AccessLogStageTest, UnusablePeerAddressLogsAnEmptyColumn) {
  Request request = get("/x");
  request.RemoteAddr = "not an address";
  serve(std::move(request));
  ASSERT_EQ(lines_.size(), 2u);
  // The column keeps its 15 spaces when there is no address, so the bars stay aligned.
  EXPECT_NE(lines_[0].find("|                 | GET"), std::string::npos) << lines_[0];
}

}  // namespace
}  // namespace encore
