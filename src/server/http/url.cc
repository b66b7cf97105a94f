#include "server/http/url.h"

#include <algorithm>
#include <vector>

#include "common/ascii.h"

namespace encore {
namespace {

bool keptInPath(unsigned char c) {
  if (isAsciiAlphanumeric(static_cast<char>(c))) return true;
  switch (c) {
    // clang-format off
    case '-': case '_': case '.': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      // clang-format on
      return true;
    default: return false;
  }
}

// Writes every byte that `keep` refuses as "%" and two digits from `hex`.
template <class Keep>
std::string percentEscape(std::string_view text, Keep keep, const char* hex) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The shift below needs an unsigned byte, or one above 0x7F could give a negative index. 0xC3
    // gives digits 12 and 3, "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // The run up to the next escape goes over in one piece.
      const size_t run = std::min(text.find('%', i), text.size());
      out.append(text.substr(i, run - i));
      i = run - 1;
      continue;
    }
    if (i + 2 >= text.size()) return fail("invalid URL escape");
    int high = asciiHexValue(text[i + 1]);
    int low = asciiHexValue(text[i + 2]);
    if (high < 0 || low < 0) return fail("invalid URL escape");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string escapeUrlPath(std::string_view path) { return percentEscape(path, keptInPath, "0123456789ABCDEF"); }

std::string escapeNonAscii(std::string_view text) {
  return percentEscape(
      text, [](unsigned char c) { return c < 0x80; }, "0123456789abcdef");
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in an unrooted path
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only elements after the kept ".." can be removed: "../a/.." drops "a" and leaves "..",
      // while "../.." keeps both.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace encore
