/*
 * Sends hand-built requests through a Router and checks which callbacks ran, how they nested and
 * what a recording sink received. The fixture registers two stages and two routes before each of
 * its tests, and these append to one shared string, so the run can be read off as text. Tests that
 * need different stages build a local Router instead. The last test leaves routing out and drives
 * a ReplyWriter straight onto a sink.
 */
#include "server/pipeline/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "support/recording_sink.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::StringBody;

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // A stage leaves one mark on each side of continueChain(), so the trace shows nesting and not
    // only order: whatever runs inside the call lands between "A<" and ">A".
    router_.use([this](RequestContext& c) {
      trace_ += "A<";
      c.continueChain();
      trace_ += ">A";
    });
    router_.use([this](RequestContext& c) {
      trace_ += "B<";
      c.continueChain();
      trace_ += ">B";
    });
    router_.handle("GET", "/health", [this](RequestContext& c) {
      trace_ += "health";
      c.writeJson(200, {{"status", "ok"}});
    });
    // Touches only the trace and leaves the reply alone, which the test of an unwritten reply
    // depends on.
    router_.handle("POST", "/", [this](RequestContext&) { trace_ += "upload"; });
  }

  // Appends to trace_ without clearing it, so a test that serves more than once has to clear it
  // between calls.
  RecordingSink serve(const std::string& method, const std::string& path) {
    Request request;
    request.Method = method;
    request.Path = path;
    request.Body = &body_;
    RecordingSink sink;
    router_.serve(request, sink);
    return sink;
  }

  Router router_;
  // The request holds only this object's address, so it has to live at least as long as the call
  // to serve().
  StringBody body_{""};
  std::string trace_;
};

TEST_F(RouterTest, RouteRunsBehindTheGlobalStagesInNestedOrder) {
  RecordingSink sink = serve("GET", "/health");
  EXPECT_EQ(trace_, "A<B<health>B>A");
  EXPECT_EQ(sink.status(), 200);
  EXPECT_EQ(sink.body(), R"({"status":"ok"})");
}

TEST_F(RouterTest, ChainThatWritesNothingStillCommitsItsStatus) {
  RecordingSink sink = serve("POST", "/");
  EXPECT_TRUE(sink.committed());
  EXPECT_EQ(sink.status(), 200);
  EXPECT_EQ(sink.body(), "");
}

// Matching is exact in method and path: case, a doubled slash or an extra segment is enough to
// miss, and a GET route does not answer HEAD. A known path with the wrong method also ends in 404.
TEST_F(RouterTest, UnmatchedRequestsGetNotFoundAfterTheStages) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                                                     {"POST", "/health"},
                                                                                     {"get", "/health"},
                                                                                     {"HEAD", "/health"},
                                                                                     {"GET", "//health"},
                                                                                     {"GET", "/Health"},
                                                                                     {"GET", "/health/x"},
                                                                                     {"OPTIONS", "/"}}) {
    SCOPED_TRACE(method + " " + path);
    trace_.clear();
    RecordingSink sink = serve(method, path);
    EXPECT_EQ(trace_, "A<B<>B>A");
    EXPECT_EQ(sink.status(), 404);
    EXPECT_EQ(sink.sentHeaders().first("Content-Type"), "text/plain");
    EXPECT_EQ(sink.body(), "404 page not found");
  }
}

TEST_F(RouterTest, StageThatCommitsSuppressesTheNotFoundBody) {
  Router router;
  // No route matches here, so the router would otherwise finish with its 404 text; the stage's 204
  // has to stand, with an empty body.
  router.use([](RequestContext& c) { c.abortWithStatus(204); });
  Request request;
  request.Method = "OPTIONS";
  request.Path = "/anything";
  RecordingSink sink;
  router.serve(request, sink);
  EXPECT_EQ(sink.status(), 204);
  EXPECT_EQ(sink.body(), "");
}

TEST_F(RouterTest, NotFoundStatusIsVisibleToStagesBeforeTheBody) {
  Router router;
  // Both start at 0, which is neither expected value, so a stage that never ran fails the test.
  int seenStatus = 0;
  int64_t seenSize = 0;
  router.use([&](RequestContext& c) {
    c.continueChain();
    // Read once the rest of the chain has returned: the status is already 404, but size() is still
    // -1, its value before anything is written.
    seenStatus = c.reply().status();
    seenSize = c.reply().size();
  });
  Request request;
  request.Method = "GET";
  request.Path = "/nowhere";
  RecordingSink sink;
  router.serve(request, sink);
  EXPECT_EQ(seenStatus, 404);
  EXPECT_EQ(seenSize, -1);
}

TEST_F(RouterTest, AbortStopsLaterEntriesButRunningStagesFinish) {
  Router router;
  std::string trace;
  router.use([&](RequestContext& c) {
    trace += "outer<";
    // This stage is already on the call stack when the next one refuses, so its second half still
    // runs; only the handler behind the refusal is skipped.
    c.continueChain();
    trace += ">outer";
  });
  router.use([&](RequestContext& c) {
    trace += "refuse";
    c.abortWithStatus(403);
  });
  router.handle("GET", "/health", [&](RequestContext&) { trace += "handler"; });
  Request request;
  request.Method = "GET";
  request.Path = "/health";
  RecordingSink sink;
  router.serve(request, sink);
  EXPECT_EQ(trace, "outer<refuse>outer");
  EXPECT_EQ(sink.status(), 403);
}

// The in-flight level counts a request from routing to its handler's return,
// matched or not, and on the way out of a handler that throws too.
TEST_F(RouterTest, RequestsAreInFlightWhileTheirChainRuns) {
  auto inFlight = [] { return readServiceCounts().level(ServiceLevel::RequestsInFlight); };
  // Levels are compared with this starting value, so the test does not need the count to be zero
  // when it begins.
  const int64_t before = inFlight();
  Router router;
  int64_t seen = -1;
  router.use([&](RequestContext& c) {
    seen = inFlight();
    c.continueChain();
  });
  router.handle("POST", "/", [](RequestContext&) { throw std::runtime_error("a bug"); });
  for (const char* path : {"/nowhere", "/"}) {
    SCOPED_TRACE(path);
    // Reset for each path, or the second pass could succeed on the value left by the first.
    seen = -1;
    Request request;
    request.Method = "POST";
    request.Path = path;
    RecordingSink sink;
    if (std::string_view(path) == "/") {
      EXPECT_THROW(router.serve(request, sink), std::runtime_error);
    } else {
      router.serve(request, sink);
    }
    EXPECT_EQ(seen, before + 1);
    EXPECT_EQ(inFlight(), before);
  }
}

// Status 0 is ignored and leaves the default 200, while 206 is taken because nothing has gone out.
// The write commits it, so the later 500 changes neither the writer nor the sink. size() moves
// from -1 to the body's byte count, 3 for "abc".
TEST(ReplyWriterTest, StatusIsDroppedAfterTheCommit) {
  RecordingSink sink;
  ReplyWriter reply(sink);
  EXPECT_EQ(reply.size(), -1);
  reply.setStatus(0);
  EXPECT_EQ(reply.status(), 200);
  reply.setStatus(206);
  ASSERT_TRUE(reply.write("abc"));
  EXPECT_EQ(reply.size(), 3);
  reply.setStatus(500);
  EXPECT_EQ(reply.status(), 206);
  EXPECT_EQ(sink.status(), 206);
}

}  // namespace
}  // namespace encore
