#include "server/pipeline/quoted_path.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace encore {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point at the start of `text` and its length in bytes, or a
// negative code point when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
struct Decoded {
  utf8proc_int32_t CodePoint;
  size_t Length;
};

Decoded decodeOne(std::string_view text) {
  utf8proc_int32_t codePoint = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
  // Consuming a single byte lets decoding resume at the next one: E2 82 41 yields two invalid
  // bytes and then "A", not one lost sequence.
  if (length <= 0) return {-1, 1};
  return {codePoint, static_cast<size_t>(length)};
}

bool isPrintable(utf8proc_int32_t codePoint) {
  // The ASCII space has a space category, which the switch below rejects with all other spaces, so
  // it is accepted first.
  if (codePoint == ' ') return true;
  switch (utf8proc_category(codePoint)) {
    // clang-format off
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      // clang-format on
      return true;
    default: return false;
  }
}

void appendHexDigits(std::string& out, uint32_t value, int digits) {
  // Highest digit first: 0x1b with two digits uses shifts 4 and 0 and gives "1b". Bits above the
  // requested width are dropped, so the caller picks a width that fits.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// Expects a byte below 0x80. The default branch would copy a higher one unescaped, so the caller
// sends those through decodeOne first.
void appendAsciiEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHexDigits(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
}

// A byte that stands for itself in the quoted text.
bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\'; }

}  // namespace

std::string quotePath(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuotedPath(out, text);
  return out;
}

void appendQuotedPath(std::string& out, std::string_view text) {
  // A path is mostly plain characters, often nothing else: then it goes
  // over in one piece between its quotes.
  if (std::all_of(text.begin(), text.end(), [](char c) { return isPlainAscii(static_cast<unsigned char>(c)); })) {
    const size_t at = out.size();
    out.resize(at + text.size() + 2);
    out[at] = '"';
    if (!text.empty()) std::memcpy(out.data() + at + 1, text.data(), text.size());
    out.back() = '"';
    return;
  }
  out += '"';
  while (!text.empty()) {
    // A path is mostly plain characters: they go over as one run.
    size_t plain = 0;
    while (plain < text.size() && isPlainAscii(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      appendAsciiEscaped(out, byte);
      text.remove_prefix(1);
      continue;
    }
    Decoded decoded = decodeOne(text);
    if (decoded.CodePoint < 0) {
      out += "\\x";
      appendHexDigits(out, byte, 2);
    } else if (isPrintable(decoded.CodePoint)) {
      out += text.substr(0, decoded.Length);
    } else if (decoded.CodePoint <= 0xffff) {
      out += "\\u";
      appendHexDigits(out, static_cast<uint32_t>(decoded.CodePoint), 4);
    } else {
      out += "\\U";
      appendHexDigits(out, static_cast<uint32_t>(decoded.CodePoint), 8);
    }
    text.remove_prefix(decoded.Length);
  }
  out += '"';
}

size_t countCodePoints(std::string_view text) {
  size_t count = 0;
  // Each ASCII byte is one code point, and most texts are nothing else:
  // eight bytes at a time while no byte has its top bit set.
  constexpr uint64_t kTopBits = 0x8080808080808080u;
  for (uint64_t word; count + 8 <= text.size(); count += 8) {
    std::memcpy(&word, text.data() + count, 8);
    if ((word & kTopBits) != 0) break;
  }
  while (count < text.size() && static_cast<unsigned char>(text[count]) < 0x80) ++count;
  text.remove_prefix(count);
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    // A lead byte C2..DF and one continuation byte are always a valid
    // character (U+0080..U+07FF, "µ" among them), and need no decoder.
    const bool twoBytes =
        lead >= 0xC2 && lead <= 0xDF && text.size() >= 2 && (static_cast<unsigned char>(text[1]) & 0xC0) == 0x80;
    text.remove_prefix(lead < 0x80 ? 1 : twoBytes ? 2 : decodeOne(text).Length);
    ++count;
  }
  return count;
}

}  // namespace encore
