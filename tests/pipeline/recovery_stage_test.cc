#include "server/pipeline/recovery_stage.h"
#include "server/pipeline/recovery_stage_internal.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/throw_trace.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/network_error.h"
#include "server/pipeline/router.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordingSink;
using testing_support::StringBody;

// Reports show this in local time, so the expected texts hold only while TZ is UTC.
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 15h + 4min + 5s;

// Kept out of line so that the function has a stack frame of its own for the tests to find.
[[gnu::noinline]] void throwBoom() {
  // The report quotes this source line including its trailing comment, and kFirstFrame matches
  // both, so a change here must be made there too.
  throw std::runtime_error("boom");  // the throw site
}

[[gnu::noinline]] int parseNumber(const std::string& text) {
  // The library test looks for this line together with the first words of its comment.
  return std::stoi(text);  // throws inside the standard library
}

// Stays on one line so that the quoted source line of the frame contains "throw 42;".
[[gnu::noinline]] void throwInt() { throw 42; }

class RecoveryStageTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ before a time is formatted.
    tzset();
  }

  // The callback keeps the pointer, so the vector must live as long as a stage built from these
  // settings can run.
  RecoverySettings recoverySettings(std::vector<std::string>* reports) {
    RecoverySettings settings;
    settings.Output = [reports](std::string_view report) { reports->emplace_back(report); };
    settings.Clock = [] { return kTime; };
    return settings;
  }

  // Every access log stage built from this appends to the same lines_, so a request through two of
  // them leaves two lines.
  AccessLogSettings accessLogSettings() {
    AccessLogSettings settings;
    settings.Output = [this](std::string_view line) { lines_.emplace_back(line); };
    settings.OutputDescriptor = -1;
    return settings;
  }

  // The service's global stages: access log, recovery, access log, recovery.
  void useServiceStages() {
    // The order matters: the inner recovery stage catches a failure first, so both access logs see
    // a normal return with the final status, and the outer recovery stage has nothing left to
    // report.
    router_.use(newAccessLogStage(accessLogSettings()));
    router_.use(newRecoveryStage(recoverySettings(&reports_)));
    router_.use(newAccessLogStage(accessLogSettings()));
    router_.use(newRecoveryStage(recoverySettings(&reports_)));
  }

  RecordingSink serve(std::string method, std::string path) {
    Request request;
    request.Method = std::move(method);
    request.Path = std::move(path);
    request.Target = request.Path;
    request.Host = "127.0.0.1:8080";
    request.RemoteAddr = "127.0.0.1:43210";
    // Gives the request a credential, so that the broken-connection test can check that the report
    // masks it.
    request.Headers.add("Authorization", "Bearer secret");
    request.Headers.add("Accept", "*/*");
    request.Body = &body_;
    RecordingSink sink;
    router_.serve(request, sink);
    return sink;
  }

  Router router_;
  StringBody body_{""};
  std::vector<std::string> reports_;
  std::vector<std::string> lines_;
};

TEST_F(RecoveryStageTest, FailedHandlerGets500AndOneReportStartingAtTheThrow) {
  useServiceStages();
  router_.handle("GET", "/fail", [](RequestContext&) { throwBoom(); });
  RecordingSink sink = serve("GET", "/fail");

  EXPECT_EQ(sink.status(), 500);
  EXPECT_EQ(sink.body(), "");
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& line : lines_) EXPECT_NE(line.find("| 500 |"), std::string::npos) << line;

  ASSERT_EQ(reports_.size(), 1u);
  const std::string& report = reports_[0];
  // The time appears twice because the logger writes its own prefix in front of the report's
  // heading.
  const std::string head = "\n\n\x1b[31m2024/01/02 15:04:05 [Recovery] 2024/01/02 - 15:04:05 panic recovered:\nboom\n";
  ASSERT_TRUE(report.starts_with(head)) << report;
  EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
  // The first frame is the function that threw, with its source line.
  static const std::regex kFirstFrame(
      "[^\n]*/tests/pipeline/recovery_stage_test\\.cc:[0-9]+ \\(0x[0-9a-f]+\\)\n"
      "\t[^\n]*throwBoom\\(\\): throw std::runtime_error\\(\"boom\"\\);  // the throw site\n");
  std::smatch match;
  std::string stack = report.substr(head.size());
  // match_continuous ties the match to the start of the stack, so throwBoom has to be the first
  // frame and not just one among them.
  EXPECT_TRUE(std::regex_search(stack, match, kFirstFrame, std::regex_constants::match_continuous)) << stack;
  // Further frames lead out through the chain to the test body.
  EXPECT_NE(stack.find("TestBody"), std::string::npos) << stack;
  // The runtime's own throwing function must be cut off, or it would stand above the frame that
  // matters.
  EXPECT_EQ(stack.find("__cxa_throw"), std::string::npos) << stack;
}

TEST_F(RecoveryStageTest, ThrowInsideTheStandardLibraryIsTracedToo) {
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  router_.handle("GET", "/fail", [](RequestContext&) { (void)parseNumber("not a number"); });
  EXPECT_EQ(serve("GET", "/fail").status(), 500);
  ASSERT_EQ(reports_.size(), 1u);
  // In libstdc++ the exception from stoi carries just the function's name as its text.
  EXPECT_NE(reports_[0].find(" panic recovered:\nstoi\n"), std::string::npos);
  // The frame of the caller of stoi is in the stack.
  EXPECT_NE(reports_[0].find("parseNumber(std::__cxx11::basic_string<char, std::char_traits<char>, "
                             "std::allocator<char> > const&): return std::stoi(text);  // throws inside"),
            std::string::npos)
      << reports_[0];
}

TEST_F(RecoveryStageTest, ForeignExceptionTypesAreRecoveredWithTheirType) {
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  // An int has no what(), so the report gives the name of the thrown type in place of a message.
  router_.handle("GET", "/fail", [](RequestContext&) { throwInt(); });
  EXPECT_EQ(serve("GET", "/fail").status(), 500);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(" panic recovered:\nexception of type int\n"), std::string::npos);
  EXPECT_NE(reports_[0].find("throw 42;"), std::string::npos) << reports_[0];
}

TEST_F(RecoveryStageTest, ReportThatCannotBeBuiltForWantOfMemoryStillAnswers500) {
  // The first attempt at the report runs out of memory, as building it does
  // when memory is what the handler ran out of; the stage then writes the
  // report without its stack, and the request gets its 500 all the same.
  int attempts = 0;
  RecoverySettings settings = recoverySettings(&reports_);
  settings.Output = [this, &attempts](std::string_view report) {
    if (attempts++ == 0) throw std::bad_alloc();
    reports_.emplace_back(report);
  };
  router_.use(newAccessLogStage(accessLogSettings()));
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  router_.use(newAccessLogStage(accessLogSettings()));
  router_.use(newRecoveryStage(settings));
  router_.handle("GET", "/fail", [](RequestContext&) { throw std::bad_alloc(); });
  RecordingSink sink = serve("GET", "/fail");

  EXPECT_EQ(sink.status(), 500);
  // Recovery B answered: both access-log lines are written.
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& line : lines_) EXPECT_NE(line.find("| 500 |"), std::string::npos) << line;
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0],
            "\n\n\x1b[31m2024/01/02 15:04:05 [Recovery] 2024/01/02 - 15:04:05 panic recovered:\nstd::bad_alloc\n"
            "\x1b[0m\n");
}

// Handles a failure of its own while an exception passes through.
struct CatchesOnTheWayOut {
  // Runs while the stack unwinds for another exception. Its throw has to be caught in here, since
  // an exception that leaves a destructor during unwinding terminates the program.
  ~CatchesOnTheWayOut() {
    try {
      throwInt();
    } catch (int) {
    }
  }
};

TEST_F(RecoveryStageTest, WithoutAMatchingThrowRecordTheStackStartsAtTheRecoveryStage) {
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  router_.handle("GET", "/fail", [](RequestContext&) {
    // Must be alive when throwBoom throws: its destructor then replaces the record of that throw
    // with the one for the int, before the recovery stage gets to look at it.
    CatchesOnTheWayOut guard;
    throwBoom();
  });
  EXPECT_EQ(serve("GET", "/fail").status(), 500);
  ASSERT_EQ(reports_.size(), 1u);
  const std::string& report = reports_[0];
  const std::string head = " panic recovered:\nboom\n";
  size_t stack = report.find(head);
  ASSERT_NE(stack, std::string::npos) << report;
  std::string firstFrame =
      report.substr(stack + head.size(), report.find('\n', stack + head.size()) - stack - head.size());
  // Neither the other throw's frames nor a wrong claim about where it came from.
  EXPECT_NE(firstFrame.find("/src/server/pipeline/recovery_stage.cc:"), std::string::npos) << report;
  // The latest record is for an int and the caught exception is a runtime_error, so the record is
  // not used and the stack is taken where the exception was caught.
  EXPECT_EQ(report.find("throwInt"), std::string::npos) << report;
  EXPECT_EQ(report.find("throwBoom"), std::string::npos) << report;
}

TEST_F(RecoveryStageTest, FailureAfterTheCommitKeepsTheCommittedStatus) {
  useServiceStages();
  router_.handle("GET", "/fail", [](RequestContext& c) {
    // The write below commits this status, so the recovery stage can no longer turn the reply into
    // a 500; it still writes its report.
    c.reply().setStatus(206);
    (void)c.reply().write("partial");
    throwBoom();
  });
  RecordingSink sink = serve("GET", "/fail");
  EXPECT_EQ(sink.status(), 206);
  EXPECT_EQ(sink.body(), "partial");
  EXPECT_EQ(sink.commits(), 1);
  EXPECT_EQ(reports_.size(), 1u);
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& line : lines_) EXPECT_NE(line.find("| 206 |"), std::string::npos) << line;
}

TEST_F(RecoveryStageTest, FailingInnerRecoveryIsCaughtByTheOuterOne) {
  router_.use(newAccessLogStage(accessLogSettings()));  // A
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  router_.use(newAccessLogStage(accessLogSettings()));  // B
  RecoverySettings broken;
  // Throws while the inner recovery stage is handling "boom". The new exception leaves that stage,
  // passes through access log B and is caught by the outer recovery stage.
  broken.Output = [](std::string_view) { throw std::runtime_error("report lost"); };
  router_.use(newRecoveryStage(broken));
  router_.handle("GET", "/fail", [](RequestContext&) { throwBoom(); });

  RecordingSink sink = serve("GET", "/fail");
  EXPECT_EQ(sink.status(), 500);
  // The one report is about "report lost"; the original failure is not reported, because the
  // callback that should have taken it threw.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(" panic recovered:\nreport lost\n"), std::string::npos);
  // Access log B's line is lost with the failure; only A's is written.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("| 500 |"), std::string::npos);
}

TEST_F(RecoveryStageTest, BrokenConnectionIsReportedWithTheRequestHeadAndNoStatus) {
  useServiceStages();
  router_.handle("GET", "/song", [](RequestContext&) {
    // EPIPE marks the connection as broken. The exception's text is put together from the three
    // arguments: the given text, then "write", then the system's message "Broken pipe".
    throw NetworkOperationError("write tcp 127.0.0.1:8080->127.0.0.1:43210", "write", EPIPE);
  });
  RecordingSink sink = serve("GET", "/song");
  EXPECT_EQ(sink.status(), 200);  // the recorded status, committed by the router
  ASSERT_EQ(reports_.size(), 1u);
  // In place of a stack trace the report holds the request head, with the Authorization value
  // masked, and it lacks the "panic recovered" heading.
  EXPECT_EQ(reports_[0],
            "\n\n\x1b[31m2024/01/02 15:04:05 write tcp 127.0.0.1:8080->127.0.0.1:43210: write: Broken pipe\n"
            "GET /song HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nAuthorization: *\r\n\r\n\x1b[0m\n");
  ASSERT_EQ(lines_.size(), 2u);
  // The failure is also recorded on the request, which is how it gets into the lines of both
  // access logs.
  for (const auto& line : lines_) {
    EXPECT_TRUE(line.ends_with("\"/song\"\nError #01: write tcp 127.0.0.1:8080->127.0.0.1:43210: write: Broken pipe\n"))
        << line;
  }
}

TEST_F(RecoveryStageTest, OtherNetworkFailuresAreOrdinaryFailures) {
  router_.use(newRecoveryStage(recoverySettings(&reports_)));
  router_.handle("GET", "/x",
                 [](RequestContext&) { throw NetworkOperationError("dial tcp", "connect", ECONNREFUSED); });
  EXPECT_EQ(serve("GET", "/x").status(), 500);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("panic recovered:\ndial tcp: connect: Connection refused\n"), std::string::npos);
  EXPECT_TRUE(isBrokenConnection(NetworkOperationError("read", "read", ECONNRESET)));
  // The error number decides, not the text: "broken pipe" as a message does not make a timeout
  // count as a broken connection.
  EXPECT_FALSE(isBrokenConnection(NetworkOperationError("broken pipe", "read", ETIMEDOUT)));
}

TEST(RecoveryFormatTest, RequestHeadMasksCredentials) {
  Request request;
  request.Method = "POST";
  request.Target = "/upload?x=1";
  request.ProtoMajor = 1;
  request.ProtoMinor = 0;
  request.Host = "example.com";
  // The encodings are joined with a comma into a single line, written after Host and before the
  // other headers.
  request.TransferEncoding = {"gzip", "chunked"};
  request.Headers.add("X-B", "2");
  request.Headers.add("X-B", "1");
  request.Headers.add("authorization", "Basic c2VjcmV0");
  request.Headers.add("Accept", "*/*");
  request.Headers.add("Proxy-Authorization", "Basic c2VjcmV0");
  request.Headers.add("Cookie", "session=secret");
  // Header names come out sorted and in canonical form, so "authorization" is masked as well.
  // Repeated values keep the order in which they were added, hence 2 before 1 for X-B.
  EXPECT_EQ(formatRequestHead(request),
            "POST /upload?x=1 HTTP/1.0\r\nHost: example.com\r\nTransfer-Encoding: gzip,chunked\r\n"
            "Accept: */*\r\nAuthorization: *\r\nCookie: *\r\nProxy-Authorization: *\r\nX-B: 2\r\nX-B: 1\r\n\r\n");

  // With an absolute URL as target the Host line is left out, although request.Host is still set.
  request.Target = "http://example.com/upload";
  request.TransferEncoding.clear();
  request.Headers.clear();
  EXPECT_EQ(formatRequestHead(request), "POST http://example.com/upload HTTP/1.0\r\n\r\n");
}

TEST(RecoveryFormatTest, LoggerAddsTheRedHeaderAndOneLineFeed) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatRecoveryLogEntry(kTime, "x"), "\n\n\x1b[31m2024/01/02 15:04:05 x\n");
  // A line feed is added only when the text lacks one, so both inputs give the same entry.
  EXPECT_EQ(formatRecoveryLogEntry(kTime, "x\n"), "\n\n\x1b[31m2024/01/02 15:04:05 x\n");
  // The report ends with the colour reset and has no line feed after it; the logger adds that,
  // which gives the ending "\x1b[0m\n" seen in the tests above.
  EXPECT_EQ(formatPanicReport(kTime, "msg", "a.cc:1 (0x1)\n"),
            "[Recovery] 2024/01/02 - 15:04:05 panic recovered:\nmsg\na.cc:1 (0x1)\n\x1b[0m");
}

TEST(ThrowTraceTest, RecordBelongsToTheThrownObjectOnly) {
  try {
    throwBoom();
  } catch (const std::exception& failure) {
    // Gives the start of the complete thrown object. A reference to a base class may point
    // elsewhere inside it, and the record is compared by address.
    const void* object = dynamic_cast<const void*>(&failure);
    EXPECT_FALSE(framesOfThrow(typeid(failure), object).empty());
    // With a null object the type alone decides; the next line has the right type but another
    // address and finds nothing.
    EXPECT_FALSE(framesOfThrow(typeid(failure), nullptr).empty());
    EXPECT_TRUE(framesOfThrow(typeid(failure), &failure + 1).empty());
    EXPECT_TRUE(framesOfThrow(typeid(int), nullptr).empty());
    // Another throw, handled inside this catch, replaces the record.
    try {
      throwInt();
    } catch (int) {
    }
    // Only the latest throw is kept, so the frames of the exception still being handled are gone
    // once another one has been thrown.
    EXPECT_TRUE(framesOfThrow(typeid(failure), object).empty());
  }
}

}  // namespace
}  // namespace encore
