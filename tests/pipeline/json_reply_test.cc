/*
 * Checks how a reply body is encoded as JSON and how it is sent through a request context. The
 * encoder is compared byte for byte, including member order, sizes and escapes. The sending tests
 * put a ReplyWriter over a recording sink, so that status, headers, body and a failing write can
 * be observed.
 */
#include "server/pipeline/json_reply.h"

#include <gtest/gtest.h>

#include "server/pipeline/request_context.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using testing_support::RecordingSink;

TEST(EncodeJsonTest, MembersInNameOrderAndExactBytes) {
  std::string health = encodeJson({{"status", "ok"}, {"message", "Backend API service is running"}});
  EXPECT_EQ(health, R"({"message":"Backend API service is running","status":"ok"})");
  EXPECT_EQ(health.size(), 58u);
  // The frame {"error":""} takes 12 bytes and the text adds 20, or 18 on the next line.
  EXPECT_EQ(encodeJson({{"error", "Invalid metrics data"}}).size(), 32u);
  EXPECT_EQ(encodeJson({{"error", "No MP3 files found"}}).size(), 30u);
  EXPECT_EQ(encodeJson({}), "{}");
}

TEST(EncodeJsonTest, EscapesTexts) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\""},
      {"\xff\xC3", R"("\ufffd\ufffd")"},            // invalid and truncated
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeJson({{"k", c.in}}), "{\"k\":" + c.want + "}");
  }
}

TEST(WriteJsonTest, SetsTypeUnlessPresentAndRecordsWriteFailures) {
  Request request;
  {
    RecordingSink sink;
    ReplyWriter reply(sink);
    RequestContext context(request, reply);
    context.writeJson(400, {{"error", "Invalid metrics data"}});
    EXPECT_EQ(sink.status(), 400);
    EXPECT_EQ(sink.sentHeaders().first("Content-Type"), kJsonContentType);
    EXPECT_EQ(sink.body(), R"({"error":"Invalid metrics data"})");
  }
  {
    RecordingSink sink;
    ReplyWriter reply(sink);
    RequestContext context(request, reply);
    // A 204 reply has no body: the encoded object is dropped, yet Content-Type is still set.
    context.writeJson(204, {{"a", "b"}});
    EXPECT_EQ(sink.status(), 204);
    EXPECT_EQ(sink.body(), "");
    EXPECT_EQ(sink.sentHeaders().first("Content-Type"), kJsonContentType);
  }
  {
    RecordingSink sink;
    ReplyWriter reply(sink);
    RequestContext context(request, reply);
    reply.headers().set("Content-Type", "text/x-custom");
    context.writeJson(200, {{"a", "b"}});
    EXPECT_EQ(sink.sentHeaders().first("Content-Type"), "text/x-custom");
  }
  {
    RecordingSink sink;
    // The failed write does not throw out of writeJson; it shows up as one recorded error and an
    // aborted context.
    sink.failWrites();
    ReplyWriter reply(sink);
    RequestContext context(request, reply);
    context.writeJson(200, {{"a", "b"}});
    ASSERT_EQ(context.errors().size(), 1u);
    EXPECT_TRUE(context.isAborted());
  }
}

}  // namespace
}  // namespace encore
