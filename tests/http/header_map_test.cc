#include "server/http/header_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace encore {
namespace {

TEST(HeaderMapTest, NamesAreCanonicalAndLookupsIgnoreCase) {
  EXPECT_EQ(canonicalHeaderName("x-metrics-size"), "X-Metrics-Size");
  EXPECT_EQ(canonicalHeaderName("ETAG"), "Etag");
  EXPECT_EQ(canonicalHeaderName("access-control-allow-origin"), "Access-Control-Allow-Origin");

  HeaderMap headers;
  headers.add("vary", "Origin");
  headers.add("VARY", "Access-Control-Request-Method");
  ASSERT_NE(headers.find("Vary"), nullptr);
  EXPECT_EQ(headers.find("Vary")->size(), 2u);
  EXPECT_EQ(headers.first("vArY"), "Origin");
  headers.set("Vary", "Origin");
  EXPECT_EQ(headers.find("Vary")->size(), 1u);
  headers.remove("vary");
  EXPECT_FALSE(headers.contains("Vary"));
  EXPECT_EQ(headers.first("Vary"), "");
}

TEST(HeaderMapTest, IteratesInByteOrderOfNames) {
  HeaderMap headers;
  headers.set("Vary", "Origin");
  headers.set("Content-Type", "text/plain");
  headers.set("access-control-allow-origin", "x");
  std::string order;
  for (const auto& [name, values] : headers) order += name + ";";
  EXPECT_EQ(order, "Access-Control-Allow-Origin;Content-Type;Vary;");
}

// A request's fields as the parser hands them over: in any order, names
// repeated far apart, by the thousand.
TEST(HeaderMapTest, UnorderedFieldsSettleIntoTheSameMapAsAddsMake) {
  HeaderMap added;
  HeaderMap appended;
  const std::vector<std::pair<std::string, std::string>> fields = {{"x-b", "1"},    {"Host", "h"}, {"X-B", "2"},
                                                                   {"accept", "a"}, {"x-a", "3"},  {"x-b", "4"}};
  for (const auto& [name, value] : fields) {
    added.add(name, value);
    appended.appendUnordered(name, value);
  }
  appended.settle();
  EXPECT_EQ(std::vector(appended.begin(), appended.end()), std::vector(added.begin(), added.end()));
  ASSERT_NE(appended.find("x-b"), nullptr);
  EXPECT_EQ(*appended.find("x-b"), (HeaderMap::Values{"1", "2", "4"}));

  HeaderMap many;
  for (int i = 5000; i > 0; --i) many.appendUnordered("X-" + std::to_string(i % 2500), std::to_string(i));
  many.settle();
  EXPECT_EQ(std::distance(many.begin(), many.end()), 2500);
  ASSERT_NE(many.find("x-1234"), nullptr);  // found by binary search in a map this large
  EXPECT_EQ(*many.find("x-1234"), (HeaderMap::Values{"3734", "1234"}));
  EXPECT_EQ(many.find("x-2500"), nullptr);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

// Between appendUnordered and settle the fields are unsorted and a name may
// come twice: a lookup would miss values, a set or an add would put its field
// out of place, and a walk would see one name twice. None of it shows in a
// reply, so a debug build stops at the first such ask.
TEST(HeaderMapDeathTest, AskingBeforeSettleStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, std::function<void(HeaderMap&)>>> asks = {
      {"find", [](HeaderMap& map) { (void)map.find("Host"); }},
      {"findEach", [](HeaderMap& map) { (void)map.findEach("Host"); }},
      {"set", [](HeaderMap& map) { map.set("Accept", "a"); }},
      {"add", [](HeaderMap& map) { map.add("Host", "i"); }},
      {"remove", [](HeaderMap& map) { map.remove("Host"); }},
      {"walk", [](HeaderMap& map) { (void)std::distance(map.begin(), map.end()); }},
  };
  for (const auto& [what, ask] : asks) {
    HeaderMap headers;
    headers.appendUnordered("x-b", "1");
    headers.appendUnordered("host", "h");
    headers.appendUnordered("X-B", "2");
    EXPECT_DEATH(ask(headers), "before settle") << what;
    headers.settle();
    ask(headers);  // settled: anything goes
    headers.appendUnordered("Via", "v");
    headers.clear();  // and so after a clear
    ask(headers);
  }
#endif
}

// The head rules and the reply framing read their fields this way; a map
// past the size at which lookups turn to a binary search is walked the same.
TEST(HeaderMapTest, FindEachGivesEveryNamedFieldInTheOrderAsked) {
  for (const int filler : {0, 40}) {
    HeaderMap headers;
    for (int i = 0; i < filler; ++i) headers.set("X-Filler-" + std::to_string(i), "f");
    headers.add("connection", "close");
    headers.add("Connection", "te");
    headers.set("Host", "h");
    const auto [host, length, connection] = headers.findEach("Host", "Content-Length", "Connection");
    ASSERT_NE(host, nullptr) << filler;
    EXPECT_EQ(*host, (HeaderMap::Values{"h"}));
    EXPECT_EQ(length, nullptr);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(*connection, (HeaderMap::Values{"close", "te"}));
    EXPECT_EQ(headers.findEach("host")[0], nullptr);  // names are asked for in canonical form
  }
}

}  // namespace
}  // namespace encore
