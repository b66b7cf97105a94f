#include "server/pipeline/json_reply.h"

#include <utf8proc.h>

#include "server/http/status_text.h"
#include "server/pipeline/request_context.h"

namespace encore {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t validUtf8Length(std::string_view s) {
  utf8proc_int32_t codePoint = -1;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                       static_cast<utf8proc_ssize_t>(s.size()), &codePoint);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // Escaped so that a reply cannot be read as markup by a browser.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t length = validUtf8Length(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    // U+2028 and U+2029 end lines in JavaScript source.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

}  // namespace

std::string encodeJson(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    appendJsonString(out, value);
  }
  out += '}';
  return out;
}

void RequestContext::writeJson(int status, const JsonObject& object) {
  writeEncodedJson(status, statusAllowsBody(status) ? encodeJson(object) : std::string());
}

void RequestContext::writeEncodedJson(int status, std::string_view encoded) {
  reply_.setStatus(status);
  if (!reply_.headers().contains("Content-Type")) reply_.headers().set("Content-Type", kJsonContentType);
  if (!statusAllowsBody(status)) {
    reply_.commitHeader();
    return;
  }
  // Encoding texts cannot fail, so there is no encoding error to record.
  auto written = reply_.write(encoded);
  if (!written) {
    recordError(written.error());
    abortChain();
  }
}

}  // namespace encore
