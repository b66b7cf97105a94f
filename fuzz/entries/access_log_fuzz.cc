// The request path in the access log: quotePath, and the whole log line
// around it. The input is a decoded request path, any bytes at all.
//
// Properties: the quoted text is valid UTF-8 without a control byte, starts
// and ends with '"', uses only the escapes its contract lists, and unescapes
// to exactly the input; the access line that carries it is one line (a
// single line feed, at its end) with the quoted text in it.
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "server/pipeline/access_log_line.h"
#include "server/pipeline/quoted_path.h"

namespace encore::fuzz {
namespace {

void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = codePoint << 6 | (next & 0x3F);
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<uint32_t> lowerHex(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// Undoes quotePath; nullopt for a text that is not a well-formed literal.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    const char kind = quoted[i];
    switch (kind) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    const size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0 || i + width >= quoted.size()) return std::nullopt;  // too few digits
    auto value = lowerHex(quoted.substr(i + 1, width));
    if (!value) return std::nullopt;
    i += width;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *value);
    }
  }
  return out;
}

}  // namespace

void fuzzAccessLogPath(std::string_view data) {
  const std::string quoted = quotePath(data);
  fuzzRequire(isValidUtf8(quoted), "a quoted path is not valid UTF-8");
  auto unquoted = unquote(quoted);
  fuzzRequire(unquoted.has_value(), "a quoted path is not a well-formed literal");
  fuzzRequire(*unquoted == data, "a quoted path unescapes to another path");
  fuzzRequire(countCodePoints(data) <= data.size(), "more code points than bytes");

  AccessLogEntry entry;
  entry.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  entry.Status = 200;
  entry.Latency = 1234567;
  entry.ClientAddress = "192.0.2.1";
  entry.Method = "GET";
  entry.Path = std::string(data);
  for (bool colour : {false, true}) {
    const std::string line = formatAccessLine(entry, colour);
    fuzzRequire(line.find('\n') == line.size() - 1, "an access line is not one line");
    fuzzRequire(line.find('\r') == std::string::npos, "an access line holds a carriage return");
    fuzzRequire(line.find(quoted) != std::string::npos, "an access line lacks the quoted path");
    if (!colour) fuzzRequire(line.find('\x1b') == std::string::npos, "a plain access line holds an escape");
  }
}

}  // namespace encore::fuzz
