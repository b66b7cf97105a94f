// The cross-origin policy the service really runs with, and how
// ENCORE_ALLOWED_ORIGINS changes it. How the stage applies a policy is tested
// in tests/pipeline/cross_origin_test.cc.
#include "service/front_end_policy.h"

#include <gtest/gtest.h>

#include "server/pipeline/cross_origin_internal.h"

namespace encore {
namespace {

using Values = std::vector<std::string>;

// frontEndPolicy reads the variable's value into a policy, and compileCrossOriginPolicy turns that
// into the origins and reply headers the stage uses. Either can return an error instead, so each
// result is asserted before its value is read.
TEST(FrontEndPolicyTest, UnsetOrEmptyKeepsTheBuiltInOriginsAndTheFixedHeaders) {
  // The cast gives both items one type; a bare nullptr beside a string literal would leave the
  // loop's list without a type to deduce.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    auto policy = frontEndPolicy(value);
    ASSERT_TRUE(policy) << policy.error().Message;
    EXPECT_EQ(policy->AllowedOrigins, (Values{"http://localhost:3000", "http://frontend:3000"}));
    auto compiled = compileCrossOriginPolicy(*policy);
    ASSERT_TRUE(compiled) << compiled.error().Message;
    EXPECT_EQ(compiled->Origins, (Values{"http://localhost:3000", "http://frontend:3000"}));
    EXPECT_EQ(compiled->OrdinaryReplyHeaders, (ReplyHeaderSet{
                                                  {"Access-Control-Allow-Credentials", {"true"}},
                                                  {"Access-Control-Expose-Headers", {"Content-Length"}},
                                                  {"Vary", {"Origin"}},
                                              }));
    // A preflight reply depends on the requested method and headers as well as on the origin, so
    // its Vary names all three, where an ordinary reply names Origin alone.
    EXPECT_EQ(compiled->PreflightReplyHeaders,
              (ReplyHeaderSet{
                  {"Access-Control-Allow-Credentials", {"true"}},
                  {"Access-Control-Allow-Methods", {"GET,POST,PUT,DELETE,OPTIONS"}},
                  {"Access-Control-Allow-Headers", {"Origin,Content-Type,Accept,Authorization,X-Metrics-Size"}},
                  {"Vary", {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}},
              }));
  }
}

// Each case expects exactly its own origins, with no built-in one added. Spaces and tabs around an
// entry are dropped, while order and duplicates are kept. A port is the default only for its own
// scheme, so 80 with https and 443 with http are accepted.
TEST(FrontEndPolicyTest, ASetValueReplacesTheBuiltInOrigins) {
  const struct {
    const char* value;
    Values origins;
  } kCases[] = {
      {"http://localhost:5173", {"http://localhost:5173"}},
      {"http://127.0.0.1:3000, https://music.example.org", {"http://127.0.0.1:3000", "https://music.example.org"}},
      {" http://[::1]:8000\t,http://dev_box.lan:65535 ", {"http://[::1]:8000", "http://dev_box.lan:65535"}},
      {"http://localhost:3000,http://localhost:3000", {"http://localhost:3000", "http://localhost:3000"}},
      {"https://example.org:80,http://example.org:443", {"https://example.org:80", "http://example.org:443"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto policy = frontEndPolicy(c.value);
    ASSERT_TRUE(policy) << policy.error().Message;
    EXPECT_EQ(policy->AllowedOrigins, c.origins);
    // A value the parser accepts must also compile, or the service would fail one step later.
    EXPECT_TRUE(compileCrossOriginPolicy(*policy));
  }
  // A host in upper case is what no browser sends; the stage lower-cases its
  // list, so it still admits the page.
  auto mixedCase = compileCrossOriginPolicy(frontEndPolicy("http://DevBox:3000").value());
  EXPECT_EQ(mixedCase->Origins, (Values{"http://devbox:3000"}));
}

// One empty entry refuses the whole value, even with good entries beside it.
TEST(FrontEndPolicyTest, AnEmptyEntryIsRefused) {
  for (std::string value : {",", "http://a:3000,", "http://a:3000, ,http://b:3000"}) {
    SCOPED_TRACE(value);
    auto policy = frontEndPolicy(value.c_str());
    ASSERT_FALSE(policy);
    // Entries count from 1 and the first empty one is named. A lone comma separates two empty
    // entries, so it reports 1. In the second value the empty entry follows the comma, and in the
    // third it is the single space between two commas, empty once trimmed; both report 2.
    const std::string entry = value == "," ? "1" : "2";
    EXPECT_EQ(policy.error().Message, "invalid ENCORE_ALLOWED_ORIGINS \"" + value + "\": entry " + entry + " is empty");
  }
}

// Some values break more than one rule, so the table also fixes which reason wins. A lone * has no
// scheme and gets the shape message, while a * inside a host gets the one about wildcards. A
// single trailing slash has its own advice, not the general one about paths. An upper-case scheme
// is refused, although an upper-case host is accepted.
TEST(FrontEndPolicyTest, AnEntryNoBrowserSendsIsRefusedWithItsReason) {
  const std::string kShape = "want scheme://host[:port], such as http://localhost:5173";
  const std::string kScheme = "the scheme must be http or https, in lower case";
  const std::string kPath = "an origin has no path, query or fragment";
  const std::string kHost = "the host is not a host name or an IP address";
  const std::string kPort = "the port must be a number from 1 to 65535, without leading zeros";
  const struct {
    std::string value;
    std::string reason;
  } kCases[] = {
      {"localhost:3000", kShape},
      {"null", kShape},
      {"*", kShape},
      {"ftp://localhost", kScheme},
      {"HTTP://localhost:3000", kScheme},
      {"http://localhost:3000/", "remove the trailing \"/\": a browser sends an origin without one"},
      {"http://localhost:3000/app", kPath},
      {"http://localhost:3000?x", kPath},
      {"http://localhost:3000#top", kPath},
      {"http://user@localhost:3000", "an origin has no user name"},
      {"http://*.example.org", "wildcards are not supported: list every origin"},
      {"http://", kHost},
      {"http://:3000", kHost},
      {"http://exa$mple:3000", kHost},
      {"http://[::1:3000", kHost},
      {"http://localhost:", kPort},
      {"http://localhost:03000", kPort},
      {"http://localhost:0", kPort},
      {"http://localhost:65536", kPort},
      {"http://localhost:3e3", kPort},
      {"http://localhost:80", "leave out the default port: a browser sends http://localhost"},
      {"https://[::1]:443", "leave out the default port: a browser sends https://[::1]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // The bad entry second: the first, good one must not hide it.
    auto policy = frontEndPolicy(("http://localhost:3000," + c.value).c_str());
    ASSERT_FALSE(policy);
    // The message quotes the bad entry alone, not the good one before it. An empty entry has no
    // text to quote, which is why its message gives the whole value and a position instead.
    EXPECT_EQ(policy.error().Message, "invalid ENCORE_ALLOWED_ORIGINS entry \"" + c.value + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace encore
