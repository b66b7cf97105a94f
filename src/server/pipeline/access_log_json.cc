#include "server/pipeline/access_log_json.h"

#include <fmt/format.h>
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
  return length > 0 ? static_cast<size_t>(length) : 0;
}

bool isLowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool isAllZeros(std::string_view text) { return text.find_first_not_of('0') == std::string_view::npos; }

void appendMember(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonLogText(out, text);
}

void appendUtcTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", int(date.year()),
                 unsigned(date.month()), unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

void appendJsonLogText(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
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
    const size_t length = validUtf8Length(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out += text.substr(i, length);
    i += length;
  }
  out += '"';
}

void appendAccessJsonLine(std::string& out, const AccessJsonRecord& record) {
  out += "{\"time\":\"";
  appendUtcTime(out, record.Time);
  out += '"';
  appendMember(out, "method", record.Method);
  appendMember(out, "path", record.Path);
  appendMember(out, "query", record.Query);
  fmt::format_to(std::back_inserter(out), ",\"status\":{},\"bytes_sent\":{},\"duration\":{}.{:09d}", record.Status,
                 record.BytesSent, record.Duration / 1000000000, record.Duration % 1000000000);
  appendMember(out, "client_address", record.ClientAddress);
  appendMember(out, "user_agent", record.UserAgent);
  appendMember(out, "referer", record.Referer);
  appendMember(out, "request_id", record.RequestId);
  if (record.TraceId) appendMember(out, "trace_id", *record.TraceId);
  out += "}\n";
}

bool isWellFormedRequestId(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string generateRequestId(RandomSource& random) {
  unsigned char bytes[16];
  if (!random.fill(bytes, sizeof bytes)) return "";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::optional<std::string> traceIdOfTraceparent(std::string_view value) {
  // version "-" trace id "-" parent id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2.
  if (value.size() != 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  const std::string_view version = value.substr(0, 2);
  const std::string_view traceId = value.substr(3, 32);
  const std::string_view parentId = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  if (!isLowerHex(version) || !isLowerHex(traceId) || !isLowerHex(parentId) || !isLowerHex(flags)) return std::nullopt;
  if (version == "ff" || isAllZeros(traceId) || isAllZeros(parentId)) return std::nullopt;
  return std::string(traceId);
}

std::string_view rawPathOfTarget(const Request& request) {
  std::string_view target = request.Target;
  target = target.substr(0, target.find('?'));
  if (!request.Scheme.empty()) {
    const size_t authority = target.find("://");
    if (authority == std::string_view::npos) return target;
    const size_t path = target.find('/', authority + 3);
    return path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target;
}

}  // namespace encore
