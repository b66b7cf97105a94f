#include "media_type/media_type_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

TEST(MediaTypeSyntaxTest, ParsedTypesFormatToTextThatParsesToTheSameType) {
  const char* const kTexts[] = {
      "text/plain",
      "Audio/MPEG; Rate=44100",
      "application/x-thing; a=\"q\\\"uoted\"; b=\"back\\\\slash\"",
      "text/html; charset=\"\"",
      "text/x; a=\"tab\\\there\"",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto parsed = parseMediaType(text);
    ASSERT_TRUE(parsed.has_value());
    auto again = parseMediaType(formatMediaType(*parsed));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Type, parsed->Type);
    EXPECT_EQ(again->Parameters, parsed->Parameters);
  }
}

// Regression test for a fuzzer find: a quoted-pair let a control byte into
// a parameter value, which formatMediaType then wrote out raw, giving a type
// text (stored for a text type without charset) that no longer parsed.
TEST(MediaTypeSyntaxTest, EscapedControlBytesAreRefused) {
  for (std::string text : {"text/x; a=\"q\\\x0Euoted\"", "text/x; a=\"\\\r\"", "text/x; a=\"\\\x7F\""}) {
    SCOPED_TRACE(text);
    auto parsed = parseMediaType(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message, "mime: invalid media parameter");
  }
}

}  // namespace
}  // namespace encore
