/*
 * Checks that header names have one canonical spelling and that the map stores, finds and orders
 * its entries by it. Adding keeps earlier values while setting replaces them, and a missing name
 * can be told from an empty value through find or contains, not through first.
 */
#include "server/http/header_map.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace encore
