#include "server/http1/reply_framing.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

ReplyFacts finished(int status, size_t body) {
  ReplyFacts facts;
  facts.Status = status;
  facts.HandlerDone = true;
  facts.BufferedBody = body;
  return facts;
}

TEST(ReplyFramingTest, PlanTable) {
  struct Case {
    const char* name;
    ReplyFacts facts;
    UnreadBody unread;
    BodyFraming framing;
    int64_t length;
    std::string_view connection;
    bool closeAfter;
  };
  auto with = [](ReplyFacts facts, auto change) {
    change(facts);
    return facts;
  };
  const Case kCases[] = {
      {"short finished body: exact length", finished(200, 58), UnreadBody::Settled, BodyFraming::Length, 58, "", false},
      {"streaming 1.1: chunked", with(finished(200, 3000), [](ReplyFacts& f) { f.HandlerDone = false; }),
       UnreadBody::Settled, BodyFraming::Chunked, -1, "", false},
      {"streaming 1.0: until close",
       with(finished(200, 3000),
            [](ReplyFacts& f) {
              f.HandlerDone = false;
              f.AtLeast11 = false;
              f.WantsHttp10KeepAlive = true;
            }),
       UnreadBody::Settled, BodyFraming::UntilClose, -1, "", true},
      {"declared length kept", with(finished(200, 0), [](ReplyFacts& f) { f.DeclaredLength = 5000; }),
       UnreadBody::Settled, BodyFraming::Length, 5000, "", false},
      {"length beside a coding is dropped",
       with(finished(200, 0),
            [](ReplyFacts& f) {
              f.HandlerDone = false;
              f.DeclaredLength = 10;
              f.Coding = "gzip";
            }),
       UnreadBody::Settled, BodyFraming::Chunked, -1, "", false},
      {"identity coding ends with the connection",
       with(finished(200, 0),
            [](ReplyFacts& f) {
              f.HandlerDone = false;
              f.Coding = "identity";
            }),
       UnreadBody::Settled, BodyFraming::UntilClose, -1, "close", true},
      {"closing 1.1 (a drain): says so", with(finished(200, 2), [](ReplyFacts& f) { f.Closing = true; }),
       UnreadBody::Settled, BodyFraming::Length, 2, "close", true},
      {"closing 1.0 keep-alive: no keep-alive promised",
       with(finished(200, 2),
            [](ReplyFacts& f) {
              f.AtLeast11 = false;
              f.WantsHttp10KeepAlive = true;
              f.Closing = true;
            }),
       UnreadBody::Settled, BodyFraming::Length, 2, "", true},
      {"204: no body", finished(204, 0), UnreadBody::Settled, BodyFraming::None, -1, "", false},
      {"HEAD without bytes: no length", with(finished(200, 0), [](ReplyFacts& f) { f.IsHead = true; }),
       UnreadBody::Settled, BodyFraming::None, -1, "", false},
      {"1.0 keep-alive with a length",
       with(finished(200, 2),
            [](ReplyFacts& f) {
              f.AtLeast11 = false;
              f.WantsHttp10KeepAlive = true;
            }),
       UnreadBody::Settled, BodyFraming::Length, 2, "keep-alive", false},
      {"too big to drain",
       with(finished(403, 0),
            [](ReplyFacts& f) {
              f.Connection = "keep-alive";
              f.HasConnection = true;
            }),
       UnreadBody::TooBig, BodyFraming::Length, 0, "close", true},
      {"unreliable body closes", finished(403, 0), UnreadBody::Unreliable, BodyFraming::Length, 0, "close", true},
      {"1.0 keep-alive with its framing in doubt: says close",
       with(finished(200, 2),
            [](ReplyFacts& f) {
              f.AtLeast11 = false;
              f.WantsHttp10KeepAlive = true;
              f.FramingInDoubt = true;
            }),
       UnreadBody::Settled, BodyFraming::Length, 2, "close", true},
      {"framing in doubt overrides the handler's keep-alive",
       with(finished(200, 0),
            [](ReplyFacts& f) {
              f.AtLeast11 = false;
              f.FramingInDoubt = true;
              f.Connection = "keep-alive";
              f.HasConnection = true;
            }),
       UnreadBody::Settled, BodyFraming::Length, 0, "close", true},
      {"client asked to close", with(finished(200, 0), [](ReplyFacts& f) { f.WantsClose = true; }), UnreadBody::Settled,
       BodyFraming::Length, 0, "close", true},
      {"handler said close",
       with(finished(200, 0),
            [](ReplyFacts& f) {
              f.Connection = "close";
              f.HasConnection = true;
            }),
       UnreadBody::Settled, BodyFraming::Length, 0, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyFraming plan = planReplyFraming(c.facts, c.unread);
    EXPECT_EQ(plan.Framing, c.framing);
    EXPECT_EQ(plan.Length, c.length);
    EXPECT_EQ(plan.ConnectionLine, c.connection);
    EXPECT_EQ(plan.CloseAfter, c.closeAfter);
  }
}

TEST(ReplyFramingTest, BodilessStatusesDropTheirFramingHeaders) {
  ReplyFacts facts = finished(304, 0);
  facts.HasContentType = true;
  facts.DeclaredLength = 10;
  ReplyFraming plan = planReplyFraming(facts, UnreadBody::Settled);
  EXPECT_TRUE(plan.DropContentType);
  EXPECT_TRUE(plan.DropContentLength);
  EXPECT_TRUE(plan.DropTransferEncoding);
  EXPECT_FALSE(plan.AddContentLength);
  EXPECT_FALSE(plan.SniffContentType);
}

TEST(ReplyFramingTest, DrainIsSkippedOnlyWhenTheConnectionClosesAnyway) {
  EXPECT_FALSE(closesRegardless(finished(200, 0)));
  ReplyFacts http10 = finished(200, 0);
  http10.AtLeast11 = false;
  EXPECT_TRUE(closesRegardless(http10));
  http10.WantsHttp10KeepAlive = true;
  EXPECT_FALSE(closesRegardless(http10));
  ReplyFacts handlerClose = finished(200, 0);
  handlerClose.Connection = "close";
  EXPECT_TRUE(closesRegardless(handlerClose));
  ReplyFacts inDoubt = finished(200, 0);
  inDoubt.AtLeast11 = false;
  inDoubt.WantsHttp10KeepAlive = true;
  inDoubt.FramingInDoubt = true;
  EXPECT_TRUE(closesRegardless(inDoubt));
}

}  // namespace
}  // namespace encore
