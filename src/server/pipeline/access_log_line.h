// One access-log line, as operators read it on standard output:
//
//   [ENCORE] 2024/01/02 - 15:04:05 | 200 |    1.234567ms |       127.0.0.1 | GET      "/health"
//
// tag, local time, status (3 columns, right), latency (13, right), client
// address (15, right), method (7, left) and the quoted path, then one
// "Error #NN: <message>" line per error recorded on the request. Columns count
// characters, not bytes; a longer value is written in full and shifts the
// rest. With colour, the status and the method sit on coloured backgrounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/round_clock.h"

namespace encore {

// What one access-log stage knows about a request once the chain returned.
struct AccessLogEntry {
  std::chrono::system_clock::time_point Time;  // when the entry was built
  int Status = 0;                              // as recorded by the reply writer
  int64_t Latency = 0;                         // nanoseconds, from a monotonic clock
  std::string_view ClientAddress;              // a view, like Method: the text must outlive
  std::string_view Method;                     // the line's formatting
  std::string Path;                            // decoded path as the stage first saw it, plus "?query"
  std::string ErrorText;                       // formatErrorText of the recorded errors
  int64_t BodySize = -1;                       // -1 while nothing is committed; not printed
};

inline constexpr std::string_view kAccessLogTag = "[ENCORE] ";
inline constexpr std::string_view kResetColour = "\x1b[0m";

// "Error #01: <message>\n" for each error, in order; "" for none.
std::string formatErrorText(const std::vector<Error>& errors);

// The whole line, ending in a line feed, followed by the entry's error text.
// Times are written in the local time zone.
std::string formatAccessLine(const AccessLogEntry& entry, bool colour);
// The same, appended to `line`, with the time stamp's text taken from
// `timeText`, which makes it once per second.
void appendAccessLine(std::string& line, const AccessLogEntry& entry, bool colour, SecondText& timeText);

}  // namespace encore
