#include "server/http/host_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

using namespace std::string_view_literals;

// Shows a value with its control and non-ASCII bytes escaped, so that a
// failing case with "\0" or "\xC3" in it can be told apart from its neighbours.
std::string printable(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xF];
    }
  }
  return out;
}

TEST(HostSyntaxTest, AcceptsNamesAddressesAndLiteralsWithOptionalPort) {
  const std::string_view kCases[] = {
      "",  // request for a target without authority
      "localhost",
      "localhost:8080",
      "localhost:",  // empty port
      "127.0.0.1:3000",
      "Example.COM",
      "exa%41mple.com",
      "exa%4ample.com",  // lower-case hex escape
      "a-b.c_d~e",
      "!$&'()*+,;=",  // every sub-delim
      "[::1]",
      "[::1]:80",
      "[::1]:",
      "[::ffff:127.0.0.1]:80",
      "[2001:DB8::A]",
      "[1:2:3:4:5:6:7:8]",
      "[v1.fe80::a+en1]",  // IPvFuture
      "[V1F.x]",
  };
  for (std::string_view value : kCases) {
    SCOPED_TRACE(printable(value));
    EXPECT_TRUE(isValidHostValue(value));
    EXPECT_EQ(isValidAuthorityHost(value), !value.empty());
  }
}

TEST(HostSyntaxTest, RejectsMalformedValues) {
  const std::string_view kCases[] = {
      // port
      "localhost:80x",
      "localhost:80:80",
      "localhost:-80",
      "localhost: 80",
      ":80",  // port without host
      ":",
      // bracketed literal
      "[::1",
      "::1",
      "[::1]x",
      "[::1]:8a",
      "[::1]]",
      "[[::1]]",
      "[]",
      "[]:80",
      "[zz::1]",
      "[1:2:3:4:5:6:7:8:9]",
      "[:::]",
      "[127.0.0.1]",
      "[::1%25eth0]",  // zone id
      "[fe80::1%eth0]",
      "[0000:0000:0000:0000:0000:0000:0000:0000:0000]",  // longer than any address
      "[v.x]",                                           // IPvFuture without version
      "[v1.]",
      "[v1x]",
      "[vg.x]",
      "[v1.a/b]",
      "x[::1]",
      "localhost]",
      // registered-name bytes
      "a b",
      " localhost",
      "localhost\t",
      "a@b",
      "user@localhost:80",
      "%4",
      "a%",
      "%zz",
      // escapes cut short by the end of the value, though the bytes after it
      // would complete them: the check must not read past the view
      "a%41"sv.substr(0, 2),
      "a%41"sv.substr(0, 3),
      "%%41",
      "host/path",
      "host?q",
      "host#f",
      "ex\xC3\xA9.com",
      "a\0b"sv,  // an embedded NUL must not end the value early
      "[::1\0]"sv,
  };
  for (std::string_view value : kCases) {
    SCOPED_TRACE(printable(value));
    EXPECT_FALSE(isValidHostValue(value));
    EXPECT_FALSE(isValidAuthorityHost(value));
  }
}

TEST(HostSyntaxTest, UserInformationTakesHostBytesAndColonsOnly) {
  for (std::string_view text : {""sv, "user"sv, "user:pw:more"sv, "u%41:p%3a"sv, "!$&'()*+,;=-._~"sv}) {
    SCOPED_TRACE(printable(text));
    EXPECT_TRUE(isValidUserInfo(text));
  }
  for (std::string_view text :
       {"a@b"sv, "%zz"sv, "a%4"sv, "a%41"sv.substr(0, 3), "a b"sv, "[u]"sv, "a/b"sv, "\xC3\xA9"sv, "a\0b"sv}) {
    SCOPED_TRACE(printable(text));
    EXPECT_FALSE(isValidUserInfo(text));
  }
}

}  // namespace
}  // namespace encore
