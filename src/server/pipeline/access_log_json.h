// The structured access log (ENCORE_ACCESS_LOG=json): one JSON object per
// request on one line, for log shippers that read JSON without a custom
// expression. Example (wrapped here; on the stream it is one line):
//
//   {"time":"2024-01-02T15:04:05.123456Z","method":"GET","path":"/health",
//    "query":"x=1","status":200,"bytes_sent":58,"duration":0.001234567,
//    "client_address":"127.0.0.1","user_agent":"curl/8.0","referer":"",
//    "request_id":"5f0c3a9e2b7d41c6a8e9f0d1c2b3a4e5",
//    "trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"}
//
// The members always come in this order and are always present except
// "trace_id", which appears only for a valid traceparent. A text member that
// the request did not carry is "".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/random_source.h"
#include "server/http/request.h"

namespace encore {

// Everything one structured line reports about a request.
struct AccessJsonRecord {
  std::chrono::system_clock::time_point Time;  // when the request finished
  std::string Method;
  std::string Path;   // the raw (still percent-encoded) path of the target
  std::string Query;  // the raw query, without "?"; "" for none
  int Status = 0;
  int64_t BytesSent = 0;  // body bytes sent; 0 while nothing is committed
  int64_t Duration = 0;   // nanoseconds, from a monotonic clock
  std::string ClientAddress;
  std::string UserAgent;
  std::string Referer;
  std::string RequestId;
  std::optional<std::string> TraceId;
  // "HTTP/2.0" for a request that came over HTTP/2; HTTP/1 lines carry no
  // protocol member, as before there was another version to tell apart.
  std::optional<std::string> Protocol;
};

// `text` as a JSON string, quotes included, appended to `out`: the
// service's JSON text (json_text.h) as a log line wants it, with DEL
// escaped and markup characters kept. Each byte that is not UTF-8 becomes
// \ufffd, so the line stays valid for every parser and shows where the
// request carried bytes that were not text.
void appendJsonLogText(std::string& out, std::string_view text);

// The whole line, ending in a line feed. The time is UTC with microseconds
// ("2024-01-02T15:04:05.123456Z"); the duration is seconds with nine
// decimals.
void appendAccessJsonLine(std::string& out, const AccessJsonRecord& record);

// Whether an X-Request-Id value is taken as the request's id: 1 to 128 bytes,
// each visible ASCII (0x21 to 0x7E) other than '"' and '\\'. Anything else
// (spaces, control bytes, non-ASCII, too long) is replaced by a generated id,
// so an id in the log is always safe to copy into a query.
bool isWellFormedRequestId(std::string_view value);

// A fresh request id: 16 bytes from `random` as 32 lower-case hex digits.
// "" when the source fails.
std::string generateRequestId(RandomSource& random);

// The trace id of a W3C traceparent value ("<2 hex>-<32 hex>-<16 hex>-<2 hex>",
// lower-case hex): nullopt unless the whole value has that form, the version
// is not "ff", and neither the trace id nor the parent id is all zeros.
std::optional<std::string> traceIdOfTraceparent(std::string_view value);

// The raw path of the request target: the target up to its first "?", with
// the scheme and authority of an absolute-form target removed.
std::string_view rawPathOfTarget(const Request& request);

}  // namespace encore
