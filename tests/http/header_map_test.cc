#include "server/http/header_map.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // This has to be an ASSERT, because the next line dereferences the pointer.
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
  // Inserted last and in lower case, this name still comes out first, so neither insertion order
  // nor the given spelling decides.
  headers.set("access-control-allow-origin", "x");
  std::string order;
  for (const auto& [name, values] : headers) order += name + ";";
  EXPECT_EQ(order, "Access-Control-Allow-Origin;Content-Type;Vary;");
}

// A request's fields as the parser hands them over: sorted by canonical
// name, in any case, a name's values one after another, by the thousand.
TEST(HeaderMapTest, FieldsAppendedInOrderMakeTheSameMapAsAddsMake) {
  HeaderMap added;
  HeaderMap appended;
  const std::vector<std::pair<std::string, std::string>> fields = {{"accept", "a"}, {"Host", "h"}, {"x-a", "3"},
                                                                   {"x-b", "1"},    {"X-B", "2"},  {"x-B", "4"}};
  appended.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    added.add(name, value);
    appended.appendInOrder(name, value);
  }
  EXPECT_EQ(std::vector(appended.begin(), appended.end()), std::vector(added.begin(), added.end()));
  ASSERT_NE(appended.find("x-b"), nullptr);
  EXPECT_EQ(*appended.find("x-b"), (HeaderMap::Values{"1", "2", "4"}));

  HeaderMap many;
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) names.push_back("X-" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    many.appendInOrder(name, name.substr(2));
    many.appendInOrder(name, "again");
  }
  EXPECT_EQ(std::distance(many.begin(), many.end()), 2500);
  ASSERT_NE(many.find("x-1234"), nullptr);  // found by binary search in a map this large
  EXPECT_EQ(*many.find("x-1234"), (HeaderMap::Values{"1234", "again"}));
  EXPECT_EQ(many.find("x-2500"), nullptr);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

// A name out of order would leave the fields unsorted, where lookups and a
// reply's order rely on them sorted: a debug build stops at it.
TEST(HeaderMapDeathTest, AppendingOutOfOrderStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HeaderMap headers;
  headers.appendInOrder("host", "h");
  headers.appendInOrder("HOST", "i");  // the same name again is in order
  EXPECT_DEATH(headers.appendInOrder("Accept", "a"), "out of order");
#endif
}

// The head rules and the reply framing read their fields this way; a map
// past the size at which lookups turn to a binary search is walked the same,
// and one past the size at which findEach searches for each name gives the
// same answer.
TEST(HeaderMapTest, FindEachGivesEveryNamedFieldInTheOrderAsked) {
  for (const int filler : {0, 40, 100}) {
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
