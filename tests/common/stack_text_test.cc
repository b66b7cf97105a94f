/*
 * Checks the text made of a call stack: function names are shortened first, then whole frames are
 * laid out with their source lines read from disk.
 */
#include "common/stack_text.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace encore {
namespace {

TEST(StackTextTest, ShortFunctionNames) {
  // The path up to the last slash goes, then the package up to the first dot after it. Dots inside
  // a C++ signature must not cut it, as the cases below show.
  EXPECT_EQ(shortFunctionName("example.org/player/server.handleUpload"), "handleUpload");
  EXPECT_EQ(shortFunctionName("server.(*Engine).serve"), "(*Engine).serve");
  EXPECT_EQ(shortFunctionName("encore::handleUpload(encore::RequestContext&)"),
            "encore::handleUpload(encore::RequestContext&)");
  EXPECT_EQ(shortFunctionName("encore::parse(std::string const&) [clone .isra.0] [clone .cold]"),
            "encore::parse(std::string const&)");
  EXPECT_EQ(shortFunctionName("encore::f(...)"), "encore::f(...)");
  EXPECT_EQ(shortFunctionName(""), "???");
}

TEST(StackTextTest, EntriesWithSourceLinesWhereTheFileIsReadable) {
  testing_support::TempDir dir;
  const std::string path = dir.writeFile("source.cc", "int main() {\n  \t fail();   \n}\n");
  std::vector<StackFrame> frames = {
      {0x55d0c0a1b2c3, path, 2, "encore::run()", true},
      {0xabc, path, 9, "", true},  // line outside the file, no name
      {0x7f0000001234, "/lib/x86_64-linux-gnu/libc.so.6", 0, "start_thread", false},
      {0x10, "/nonexistent/source.cc", 5, "f()", true},
  };
  EXPECT_EQ(formatStackText(frames), path + ":2 (0x55d0c0a1b2c3)\n\tencore::run(): fail();\n" + path +
                                         ":9 (0xabc)\n\t???: ???\n"
                                         "/lib/x86_64-linux-gnu/libc.so.6:0 (0x7f0000001234)\n"
                                         "/nonexistent/source.cc:5 (0x10)\n");
}

}  // namespace
}  // namespace encore
