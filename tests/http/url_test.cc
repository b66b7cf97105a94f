/*
 * Checks three string functions for URL paths: lexical cleaning, percent-decoding and
 * percent-escaping. They work on the text alone, and only decoding can fail.
 */
#include "server/http/url.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

// An absolute path cannot climb above the root, so "/../a" becomes "/a", but a relative one keeps
// its leading "..". A result with nothing left is written as ".".
TEST(CleanPathTest, LexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//api", "/api"},
      {"/api/", "/api"},
      {"a/./b", "a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/..", "."},
      {"..", ".."},
      {"/api//health", "/api/health"},
      {"assets/flag.mp3", "assets/flag.mp3"},
      {"./assets//x/", "assets/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PercentDecodeTest, DecodesAndRejectsMalformedEscapes) {
  EXPECT_EQ(percentDecode("/%68ealth").value(), "/health");
  // "%2F" becomes a plain slash, so after decoding it can no longer be told from a separator.
  EXPECT_EQ(percentDecode("/a%2Fb%20c").value(), "/a/b c");
  EXPECT_FALSE(percentDecode("/%6"));
  EXPECT_FALSE(percentDecode("/%zz"));
  EXPECT_FALSE(percentDecode("%"));
}

TEST(EscapeUrlPathTest, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapeUrlPath("/health"), "/health");
  EXPECT_EQ(escapeUrlPath("a b?#%"), "a%20b%3F%23%25");
  EXPECT_EQ(escapeUrlPath("x:y;z=@$&+,~"), "x:y;z=@$&+,~");
  // Escaping goes byte by byte: the two UTF-8 bytes of one letter give two escapes, with
  // upper-case hex digits.
  EXPECT_EQ(escapeUrlPath("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace encore
