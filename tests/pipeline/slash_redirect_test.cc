/*
 * Checks the redirect a Router sends when adding or removing one trailing slash would turn the
 * path into a registered route, and then the function that writes redirects. The first fixture
 * serves whole requests and reads status, Location and body from a recording sink, while a counter
 * in a stage shows whether the chain was entered. The second calls writeRedirect() directly, so a
 * test can pick the target, the status and a content type set beforehand.
 */
#include "server/pipeline/slash_redirect.h"

#include <gtest/gtest.h>

#include "server/pipeline/redirect_writer.h"
#include "server/pipeline/router.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::StringBody;

// The service's two routes behind a stage that must never run for a redirect.
class SlashRedirectTest : public testing::Test {
 protected:
  void SetUp() override {
    router_.use([this](RequestContext& c) {
      ++stageCalls_;
      c.continueChain();
    });
    router_.handle("GET", "/health", [](RequestContext& c) { c.writeJson(200, {{"status", "ok"}}); });
    router_.handle("POST", "/", [](RequestContext&) {});
  }

  // Takes its own copy of the request so that it can attach the fixture's body, which outlives the
  // call.
  RecordingSink serve(Request request) {
    request.Body = &body_;
    RecordingSink sink;
    router_.serve(request, sink);
    return sink;
  }

  static Request request(std::string method, std::string path, std::string prefix = "", std::string query = "") {
    Request r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.RawQuery = std::move(query);
    // An empty prefix means that the header is absent, not that it is sent with an empty value.
    if (!prefix.empty()) r.Headers.add("X-Forwarded-Prefix", std::move(prefix));
    return r;
  }

  Router router_;
  StringBody body_{"unread"};
  int stageCalls_ = 0;
};

TEST_F(SlashRedirectTest, GetHealthWithSlashGets301WithTheLinkBody) {
  RecordingSink sink = serve(request("GET", "/health/"));
  EXPECT_EQ(sink.status(), 301);
  EXPECT_EQ(sink.commits(), 1);
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/health");
  EXPECT_EQ(sink.sentHeaders().first("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(sink.body(), "<a href=\"/health\">Moved Permanently</a>.\n\n");
  // The link is 9 bytes up to the opening quote, 7 for "/health", 2 to close the tag, 17 for the
  // text, 4 for "</a>" and 3 for the full stop and two newlines: 42.
  EXPECT_EQ(sink.body().size(), 42u);
  EXPECT_EQ(stageCalls_, 0);
}

// The query reaches Location byte for byte; only the copy inside the HTML body has its "&", "<"
// and ">" escaped.
TEST_F(SlashRedirectTest, QueryStaysOnTheTarget) {
  RecordingSink sink = serve(request("GET", "/health/", "", "a=1&b=<2>"));
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/health?a=1&b=<2>");
  EXPECT_EQ(sink.body(), "<a href=\"/health?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
}

// The prefix is cleaned as a path first and filtered afterwards. "/v1/../v2/./x" becomes "/v2/x"
// while its dots still have a meaning; filtering first would drop them and leave "/v1/v2/x". The
// filter then removes single characters and closes the gap, so "/a.b/c" gives "/ab/c". A prefix
// with nothing left after both steps yields plain "/health".
TEST_F(SlashRedirectTest, ForwardedPrefixIsCleanedAndSanitised) {
  const struct {
    std::string prefix;
    std::string location;
  } kCases[] = {
      {"/api", "/api/health"},
      {"/api/", "/api/health"},
      {"//api", "/api/health"},
      {"/a.b/c", "/ab/c/health"},
      {"/v1/../v2/./x", "/v2/x/health"},
      {"/", "/health"},
      {"..", "/health"},
      {"...", "/health"},
      {"   ", "/health"},
      {"/..//../.", "/health"},
      {"/a b/c", "/ab/c/health"},
      {"/\xc3\xa9t\xc3\xa9", "/t/health"},  // only ASCII letters survive
      {"//evil.example", "/evilexample/health"},
      {"/x/:/y", "/x/y/health"},  // the emptied segment's slashes merge
      {"api", "api/api/health"},  // relative: resolved against the new path
  };
  // A Location that starts with two slashes names a host, so "//api" and "//evil.example" must
  // come out with a single one to keep the redirect on this server.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    RecordingSink sink = serve(request("GET", "/health/", c.prefix));
    EXPECT_EQ(sink.status(), 301);
    EXPECT_EQ(sink.sentHeaders().first("Location"), c.location);
  }
  EXPECT_EQ(stageCalls_, 0);
}

TEST_F(SlashRedirectTest, HugePrefixIsFilteredWithoutTrouble) {
  std::string prefix = "/";
  // Builds one long segment without inner slashes, so path cleaning has nothing to shorten;
  // dropping the 50,000 dots must leave exactly 50,000 letters.
  for (int i = 0; i < 50000; ++i) prefix += "a.";
  RecordingSink sink = serve(request("GET", "/health/", prefix));
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/" + std::string(50000, 'a') + "/health");
}

// A 307 makes the client repeat the same method and body, where a 301 may be followed with a GET.
// Dropping one slash from "//" gives the route "/", and the prefix goes in front: "/api" and "/"
// make "/api/".
TEST_F(SlashRedirectTest, PostGets307WithoutBody) {
  RecordingSink sink = serve(request("POST", "//", "/api"));
  EXPECT_EQ(sink.status(), 307);
  EXPECT_TRUE(sink.committed());
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/api/");
  EXPECT_FALSE(sink.sentHeaders().contains("Content-Type"));
  EXPECT_EQ(sink.body(), "");

  sink = serve(request("POST", "//"));
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/");
  EXPECT_EQ(stageCalls_, 0);
}

TEST_F(SlashRedirectTest, AbsoluteTargetKeepsSchemeAndHostUncleaned) {
  // The empty path is the case where a slash is added: "" becomes "/", which is a POST route.
  // Scheme and Authority together make the Location absolute.
  Request post = request("POST", "");
  post.Scheme = "http";
  post.Authority = "example.com:8080";
  RecordingSink sink = serve(post);
  EXPECT_EQ(sink.status(), 307);
  EXPECT_EQ(sink.sentHeaders().first("Location"), "http://example.com:8080/");

  Request get = request("GET", "/health/", "/api");
  get.Scheme = "https";
  get.Authority = "example.com";
  sink = serve(get);
  EXPECT_EQ(sink.status(), 301);
  // Not cleaned: the joint of prefix and path keeps its double slash.
  EXPECT_EQ(sink.sentHeaders().first("Location"), "https://example.com/api//health");
}

// Each pair fails for its own reason. "/health//" minus one slash is "/health/", still no route;
// "/" minus its slash is empty; "/health/" would fit, but only for GET; "//" would lead to "/",
// but only for POST.
TEST_F(SlashRedirectTest, OnlyPathsOneSlashAwayFromARouteOfTheMethodRedirect) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                                                     {"GET", "/health//"},
                                                                                     {"GET", "/healthz"},
                                                                                     {"POST", "/health"},
                                                                                     {"POST", "/health/"},
                                                                                     {"HEAD", "/health/"},
                                                                                     {"OPTIONS", "//"},
                                                                                     {"PUT", "/health/"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(serve(request(method, path)).status(), 404);
  }
}

// The redirect writer on its own, for what the slash redirect never feeds it.
class WriteRedirectTest : public testing::Test {
 protected:
  RecordingSink write(std::string method, std::string requestPath, std::string_view target, int status = 302) {
    Request request;
    request.Method = std::move(method);
    request.Path = std::move(requestPath);
    RecordingSink sink;
    ReplyWriter reply(sink);
    // Set before the call, because writeRedirect() decides by the headers already present whether
    // to add its own type and body.
    if (presetContentType_) reply.headers().set("Content-Type", "text/plain");
    writeRedirect(reply, request, target, status);
    // Makes sure status and headers are in the sink even when the redirect wrote no body.
    reply.commitHeader();
    return sink;
  }

  bool presetContentType_ = false;
};

// A relative target is resolved against the directory of the request path: "d/e" from "/a/b/c"
// starts at "/a/b/". Cleaning stops at the query, so "?q=/../" survives. Targets with a scheme or
// a host stay untouched. In "./b:c/../d" the leading "./" keeps "b:" from being a scheme, so the
// target is local and shrinks to "/d".
TEST_F(WriteRedirectTest, CleansLocalTargetsOnly) {
  const struct {
    std::string requestPath;
    std::string target;
    std::string location;
  } kCases[] = {
      {"/a/b/c", "d/e", "/a/b/d/e"},
      {"/a/b/", "../x/", "/a/x/"},  // a trailing slash is kept
      {"/a/b", "/x/./y//z?q=/../", "/x/y/z?q=/../"},
      {"", "x", "/x"},
      {"/a/b", "", "/a/"},
      {"/a", "http://example.com/a/../b", "http://example.com/a/../b"},
      {"/a", "//example.com/a/../b", "//example.com/a/../b"},
      {"/a", "mailto:someone", "mailto:someone"},
      {"/a", "x/%zz/../y", "x/%zz/../y"},  // not a URL reference: as it is
      {"/a", "b:c/../d", "b:c/../d"},      // a scheme
      {"/a", "./b:c/../d", "/d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requestPath + " " + c.target);
    EXPECT_EQ(write("GET", c.requestPath, c.target).sentHeaders().first("Location"), c.location);
  }
}

// The two bytes of the accented letter become "%c3%a9" in the header but stay raw in the body.
// Quotes go the other way: raw in the header, escaped in the body, where they would end the href
// attribute.
TEST_F(WriteRedirectTest, EscapesNonAsciiBytesInLocationOnly) {
  RecordingSink sink = write("GET", "/", "/caf\xc3\xa9?q=\"'", 301);
  EXPECT_EQ(sink.sentHeaders().first("Location"), "/caf%c3%a9?q=\"'");
  EXPECT_EQ(sink.body(), "<a href=\"/caf\xc3\xa9?q=&#34;&#39;\">Moved Permanently</a>.\n\n");
}

// HEAD gets the content type a GET would get, without the text; PUT gets neither.
TEST_F(WriteRedirectTest, BodyOnlyForGetWithoutContentType) {
  RecordingSink head = write("HEAD", "/", "/x", 301);
  EXPECT_EQ(head.status(), 301);
  EXPECT_EQ(head.sentHeaders().first("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  RecordingSink put = write("PUT", "/", "/x", 307);
  EXPECT_EQ(put.status(), 307);
  EXPECT_FALSE(put.sentHeaders().contains("Content-Type"));
  EXPECT_EQ(put.body(), "");

  // With a content type already set, the writer keeps it and adds no link text. The flag stays on
  // from here, so this case has to come last.
  presetContentType_ = true;
  RecordingSink get = write("GET", "/", "/x", 301);
  EXPECT_EQ(get.status(), 301);
  EXPECT_EQ(get.sentHeaders().first("Content-Type"), "text/plain");
  EXPECT_EQ(get.sentHeaders().first("Location"), "/x");
  EXPECT_EQ(get.body(), "");
}

}  // namespace
}  // namespace encore
