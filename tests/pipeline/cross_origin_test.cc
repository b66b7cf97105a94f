#include "server/pipeline/cross_origin.h"
#include "server/pipeline/cross_origin_internal.h"

#include <gtest/gtest.h>

#include "server/pipeline/router.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::StringBody;
using Values = std::vector<std::string>;

// A policy of this test's own, with every setting that shapes a reply filled
// in: the stage applies whatever lists it is given. The lists the service
// runs with are held by tests/service/front_end_policy_test.cc, and meet the
// stage end to end in tests/integration/pipeline_e2e_test.cc.
CrossOriginPolicy fixturePolicy() {
  CrossOriginPolicy policy;
  policy.AllowedOrigins = {"http://app.test:3000", "http://studio.test"};
  policy.AllowedMethods = {"GET", "POST", "OPTIONS"};
  policy.AllowedHeaders = {"Content-Type", "X-Trace"};
  policy.ExposedHeaders = {"Content-Length", "X-Trace"};
  policy.CredentialsAllowed = true;
  // PreflightMaxAge keeps its default, which is why kPreflightHeaders has no
  // Access-Control-Max-Age entry.
  return policy;
}

// Access-Control-Allow-Origin is missing from both sets because its value depends on the request:
// the stage adds the one origin that matched.
const ReplyHeaderSet kOrdinaryHeaders = {
    {"Access-Control-Allow-Credentials", {"true"}},
    {"Access-Control-Expose-Headers", {"Content-Length,X-Trace"}},
    {"Vary", {"Origin"}},
};

// Methods and headers are joined into a single comma-separated value, while Vary keeps three
// separate values.
const ReplyHeaderSet kPreflightHeaders = {
    {"Access-Control-Allow-Credentials", {"true"}},
    {"Access-Control-Allow-Methods", {"GET,POST,OPTIONS"}},
    {"Access-Control-Allow-Headers", {"Content-Type,X-Trace"}},
    {"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}},
};

TEST(CrossOriginPolicyTest, BuildsBothHeaderSetsOnce) {
  auto compiled = compileCrossOriginPolicy(fixturePolicy());
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->Origins, (Values{"http://app.test:3000", "http://studio.test"}));
  EXPECT_EQ(compiled->OrdinaryReplyHeaders, kOrdinaryHeaders);
  EXPECT_EQ(compiled->PreflightReplyHeaders, kPreflightHeaders);
}

TEST(CrossOriginPolicyTest, NormalisesListsAndWritesNamesCanonically) {
  CrossOriginPolicy policy;
  // Trimming and lower-casing turn the first origin into the second, so a single entry is left.
  policy.AllowedOrigins = {"http://Example.com:3000 ", "http://example.com:3000"};
  // Methods end up in upper case and header names in canonical form. Duplicates are found
  // regardless of case, and the first occurrence fixes the position, so X-Metrics-Size stays ahead
  // of Content-Type.
  policy.AllowedMethods = {" get", "GET", "post "};
  policy.AllowedHeaders = {"x-metrics-size", "CONTENT-TYPE", "X-Metrics-Size"};
  policy.PreflightMaxAge = 600;
  auto compiled = compileCrossOriginPolicy(policy);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->Origins, (Values{"http://example.com:3000"}));
  // No credentials and no exposed headers: only Vary is left for ordinary replies.
  EXPECT_EQ(compiled->OrdinaryReplyHeaders, (ReplyHeaderSet{{"Vary", {"Origin"}}}));
  EXPECT_EQ(compiled->PreflightReplyHeaders,
            (ReplyHeaderSet{
                {"Access-Control-Allow-Methods", {"GET,POST"}},
                {"Access-Control-Allow-Headers", {"X-Metrics-Size,Content-Type"}},
                {"Access-Control-Max-Age", {"600"}},
                {"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}},
            }));
  // " B " becomes "b" and "a" follows; the last two tokens trim and lower-case to values already
  // present and are dropped.
  EXPECT_EQ(normalizeTokenList({" B ", "a", "b", "A\t"}), (Values{"b", "a"}));
}

TEST(CrossOriginPolicyTest, RefusesOriginsWithoutHttpScheme) {
  for (std::string origin : {"app.test:3000", "ftp://app.test", " http://app.test:3000", "HTTP://app.test", "*"}) {
    SCOPED_TRACE(origin);
    CrossOriginPolicy policy = fixturePolicy();
    // The bad origin joins two good ones, so a single bad entry is enough to refuse the policy as
    // a whole.
    policy.AllowedOrigins.push_back(origin);
    auto built = buildCrossOriginPolicy(policy);
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().Message.find("\"" + origin + "\""), std::string::npos);
  }
  EXPECT_TRUE(buildCrossOriginPolicy(fixturePolicy()).has_value());
}

// The stage in front of a health route, as the service runs it.
class CrossOriginStageTest : public testing::Test {
 protected:
  void SetUp() override {
    router_.use(buildCrossOriginPolicy(fixturePolicy()).value());
    router_.handle("GET", "/health", [this](RequestContext& c) {
      ++handlerCalls_;
      c.writeJson(200, {{"status", "ok"}});
    });
    router_.handle("POST", "/", [this](RequestContext& c) {
      ++handlerCalls_;
      // The stage has put its headers on the reply before the handler runs, so this value lands
      // behind "Origin".
      c.reply().headers().add("Vary", "Accept-Encoding");
    });
  }

  // The Host is fixed, and the same-host cases depend on it. Each element of origins becomes an
  // Origin header of its own, in the given order; an empty vector sends none.
  RecordingSink serve(std::string method, std::string path, std::vector<std::string> origins) {
    Request request;
    request.Method = std::move(method);
    request.Path = std::move(path);
    request.Host = "127.0.0.1:8080";
    for (auto& origin : origins) request.Headers.add("Origin", std::move(origin));
    request.Body = &body_;
    RecordingSink sink;
    router_.serve(request, sink);
    return sink;
  }

  // Vary counts as a cross-origin header here because the stage sets it, so this helper does not
  // suit replies on which a handler adds a Vary of its own.
  static bool hasCrossOriginHeaders(const RecordingSink& sink) {
    for (const auto& [name, values] : sink.sentHeaders()) {
      if (name.starts_with("Access-Control-") || name == "Vary") return true;
    }
    return false;
  }

  Router router_;
  StringBody body_{""};
  int handlerCalls_ = 0;
};

TEST_F(CrossOriginStageTest, WithoutForeignOriginNothingIsAdded) {
  // The first entry sends no Origin and the second an empty one. The last two name the request's
  // own Host under either scheme, so the scheme plays no part in the same-host comparison.
  for (const auto& origins : std::vector<Values>{{}, {""}, {"http://127.0.0.1:8080"}, {"https://127.0.0.1:8080"}}) {
    SCOPED_TRACE(origins.empty() ? "no Origin" : origins[0]);
    RecordingSink health = serve("GET", "/health", origins);
    EXPECT_EQ(health.status(), 200);
    EXPECT_EQ(health.sentHeaders().find("Vary"), nullptr);
    EXPECT_EQ(health.sentHeaders().first("Access-Control-Allow-Origin"), "");
    // A same-host preflight is no preflight: it reaches the not-found reply.
    RecordingSink options = serve("OPTIONS", "/", origins);
    EXPECT_EQ(options.status(), 404);
    EXPECT_FALSE(hasCrossOriginHeaders(options));
  }
  // Four origin lists with one GET each make four calls; the OPTIONS requests end as 404 without a
  // handler.
  EXPECT_EQ(handlerCalls_, 4);
}

TEST_F(CrossOriginStageTest, PreflightFromAllowedOriginGets204OnAnyPath) {
  // None of these paths has an OPTIONS route, so the 204 comes from the stage itself and not from
  // routing.
  for (std::string path : {"/", "/health", "/anything"}) {
    SCOPED_TRACE(path);
    RecordingSink sink = serve("OPTIONS", path, {"http://studio.test"});
    EXPECT_EQ(sink.status(), 204);
    EXPECT_EQ(sink.commits(), 1);
    EXPECT_EQ(sink.body(), "");
    HeaderMap want;
    for (const auto& [name, values] : kPreflightHeaders) want.setValues(name, values);
    want.set("Access-Control-Allow-Origin", "http://studio.test");
    // Comparing the complete header lists also catches a header that should not be there, such as
    // a Content-Type on the empty reply.
    EXPECT_EQ(std::vector(sink.sentHeaders().begin(), sink.sentHeaders().end()), std::vector(want.begin(), want.end()));
  }
  EXPECT_EQ(handlerCalls_, 0);
}

TEST_F(CrossOriginStageTest, OrdinaryRequestFromAllowedOriginGetsHeadersAndGoesOn) {
  RecordingSink health = serve("GET", "/health", {"http://app.test:3000"});
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), R"({"status":"ok"})");
  const HeaderMap& sent = health.sentHeaders();
  EXPECT_EQ(sent.first("Access-Control-Allow-Origin"), "http://app.test:3000");
  EXPECT_EQ(sent.first("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(sent.first("Access-Control-Expose-Headers"), "Content-Length,X-Trace");
  EXPECT_EQ(*sent.find("Vary"), (HeaderMap::Values{"Origin"}));
  EXPECT_EQ(sent.find("Access-Control-Allow-Methods"), nullptr);

  // A handler's change to Vary stays on its own reply.
  RecordingSink upload = serve("POST", "/", {"http://app.test:3000"});
  EXPECT_EQ(*upload.sentHeaders().find("Vary"), (HeaderMap::Values{"Origin", "Accept-Encoding"}));
  EXPECT_EQ(*serve("GET", "/health", {"http://app.test:3000"}).sentHeaders().find("Vary"),
            (HeaderMap::Values{"Origin"}));

  // "options" in lower case is an ordinary request, and so are methods the
  // policy does not list.
  for (std::string method : {"options", "PATCH"}) {
    RecordingSink sink = serve(method, "/", {"http://app.test:3000"});
    EXPECT_EQ(sink.status(), 404);
    EXPECT_EQ(sink.body(), "404 page not found");
    EXPECT_EQ(sink.sentHeaders().first("Access-Control-Allow-Origin"), "http://app.test:3000");
    EXPECT_EQ(*sink.sentHeaders().find("Vary"), (HeaderMap::Values{"Origin"}));
  }
  EXPECT_EQ(handlerCalls_, 3);
}

TEST_F(CrossOriginStageTest, ForeignOriginIsRefusedWith403) {
  for (std::string origin :
       {"null", "http://app.test:3000/", "HTTP://APP.TEST:3000", "http://App.test:3000", "http://app.test:3001",
        "https://app.test:3000", "http://evil.example", " http://app.test:3000"}) {
    for (std::string method : {"GET", "POST", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + origin);
      // GET and POST go to paths that have a route for them, so a missing route cannot be what
      // stops the handler. OPTIONS has none, and still the answer is 403, not 404.
      RecordingSink sink = serve(method, method == "POST" ? "/" : "/health", {origin});
      EXPECT_EQ(sink.status(), 403);
      EXPECT_EQ(sink.body(), "");
      EXPECT_FALSE(hasCrossOriginHeaders(sink));
    }
  }
  EXPECT_EQ(handlerCalls_, 0);
}

TEST_F(CrossOriginStageTest, OnlyTheFirstOriginCounts) {
  // An allowed origin in second place does not rescue the request, and in the reverse order below
  // a foreign one in second place does not spoil it.
  EXPECT_EQ(serve("GET", "/health", {"http://evil.example", "http://app.test:3000"}).status(), 403);
  RecordingSink sink = serve("GET", "/health", {"http://app.test:3000", "http://evil.example"});
  EXPECT_EQ(sink.status(), 200);
  EXPECT_EQ(sink.sentHeaders().first("Access-Control-Allow-Origin"), "http://app.test:3000");
}

}  // namespace
}  // namespace encore
