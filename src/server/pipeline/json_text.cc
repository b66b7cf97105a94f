/*
 * Writes a text as a quoted JSON string in one pass: ASCII bytes go through an escape table,
 * longer sequences are checked by utf8proc and copied whole. The use decides only which extra
 * characters are escaped.
 */
#include "server/pipeline/json_text.h"

#include <utf8proc.h>

namespace encore {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t validUtf8Length(std::string_view s) {
  utf8proc_int32_t codePoint = -1;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                       static_cast<utf8proc_ssize_t>(s.size()), &codePoint);
  // utf8proc reports invalid input as a negative length, folded here into 0.
  return length > 0 ? static_cast<size_t>(length) : 0;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void appendAscii(std::string& out, unsigned char c, JsonTextUse use) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  const bool markup = c == '<' || c == '>' || c == '&';
  if (c < 0x20 || (use == JsonTextUse::Log && c == 0x7F) || (use == JsonTextUse::Reply && markup)) {
    appendEscapedByte(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void appendJsonText(std::string& out, std::string_view text, JsonTextUse use) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Unsigned, because where char is signed a byte such as 0xE2 would be negative and pass the
    // ASCII test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAscii(out, c, use);
      ++i;
      continue;
    }
    const size_t length = validUtf8Length(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (use == JsonTextUse::Reply && sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (use == JsonTextUse::Reply && sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

}  // namespace encore
