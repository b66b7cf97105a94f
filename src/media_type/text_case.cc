#include "media_type/text_case.h"

#include <utf8proc.h>

#include "common/ascii.h"

namespace encore {

bool isAsciiText(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lowerCaseText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (isAsciiText(text)) return toAsciiLower(text);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
    if (used <= 0) {
      // Not UTF-8: keep the byte as it is, so lower-casing never loses data
      // and the same bytes always map to the same key.
      out.push_back(static_cast<char>(*bytes));
      ++bytes;
      --remaining;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
    bytes += used;
    remaining -= used;
  }
  return out;
}

}  // namespace encore
