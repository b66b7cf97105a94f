// ASCII character classes, trimming and case folding, in one place, with
// names that say which set of characters they mean. Protocol text is ASCII
// whatever the locale, so none of these consult it (unlike <cctype>).
//
// White space comes in three sets here:
//  - HTTP optional white space: space and horizontal tab, around header
//    field values and list elements;
//  - linear white space: those plus CR and LF, which some header grammars
//    tolerate inside folded or hand-written values;
//  - ASCII space: those plus vertical tab and form feed, the set of C's
//    isspace in the "C" locale, for text that is not HTTP syntax (addresses
//    from configuration, source lines).
#pragma once

#include <string>
#include <string_view>

namespace encore {

constexpr bool isHttpSpace(char c) { return c == ' ' || c == '\t'; }
constexpr bool isLinearSpace(char c) { return isHttpSpace(c) || c == '\r' || c == '\n'; }
constexpr bool isAsciiSpace(char c) { return isLinearSpace(c) || c == '\v' || c == '\f'; }

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlphanumeric(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int asciiHexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isAsciiHexDigit(char c) { return asciiHexValue(c) >= 0; }

// HTTP token characters ("tchar"): letters, digits and !#$%&'*+-.^_`|~.
constexpr bool isHttpTokenChar(char c) {
  if (isAsciiAlphanumeric(c)) return true;
  switch (c) {
    // clang-format off
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      // clang-format on
      return true;
    default: return false;
  }
}

// MIME token characters: printable ASCII other than space and the MIME
// specials ()<>@,;:\"/[]?= (wider than the HTTP set: it takes {}, for one).
constexpr bool isMimeTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A non-empty run of token characters of the one kind or the other.
constexpr bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isHttpTokenChar(c)) return false;
  }
  return true;
}
constexpr bool isMimeToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isMimeTokenChar(c)) return false;
  }
  return true;
}

// `text` without the characters of `isSpace` at either end.
template <typename IsSpace>
constexpr std::string_view trimWith(std::string_view text, IsSpace isSpace) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}
constexpr std::string_view trimHttpSpace(std::string_view text) { return trimWith(text, isHttpSpace); }
constexpr std::string_view trimLinearSpace(std::string_view text) { return trimWith(text, isLinearSpace); }
constexpr std::string_view trimAsciiSpace(std::string_view text) { return trimWith(text, isAsciiSpace); }

constexpr char toAsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toAsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toAsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = toAsciiLower(c);
  return lower;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toAsciiLower(a[i]) != toAsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace encore
