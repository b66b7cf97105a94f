#include "server/pipeline/access_log_json.h"

#include <fmt/format.h>

#include "server/pipeline/json_text.h"

namespace encore {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for empty text as well, so callers check the length themselves.
bool isLowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool isAllZeros(std::string_view text) { return text.find_first_not_of('0') == std::string_view::npos; }

// Starts with a comma, so another member must already be in the object. The name is written
// unescaped and must need no escaping.
void appendMember(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonLogText(out, text);
}

void appendUtcTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below is never negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", int(date.year()),
                 unsigned(date.month()), unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

void appendJsonLogText(std::string& out, std::string_view text) { appendJsonText(out, text, JsonTextUse::Log); }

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
  if (record.Protocol) appendMember(out, "protocol", *record.Protocol);
  out += "}\n";
}

bool isWellFormedRequestId(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7E
    // where it is not.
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
    // High half first: 0xAF becomes "af".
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

// The result is a view into request.Target and must not outlive it.
std::string_view rawPathOfTarget(const Request& request) {
  std::string_view target = request.Target;
  // The query goes first, so that a "://" or "/" inside it cannot be mistaken for part of the
  // address. Without a "?", find gives npos and the whole target stays.
  target = target.substr(0, target.find('?'));
  if (!request.Scheme.empty()) {
    const size_t authority = target.find("://");
    if (authority == std::string_view::npos) return target;
    // The search starts behind the 3 characters of "://", so the first slash found begins the
    // path. A target that ends after its authority gives an empty path, not "/".
    const size_t path = target.find('/', authority + 3);
    return path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target;
}

}  // namespace encore
