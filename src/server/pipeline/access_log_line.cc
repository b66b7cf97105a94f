#include "server/pipeline/access_log_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "common/local_time.h"
#include "server/pipeline/quoted_path.h"

namespace encore {
namespace {

// A column: its text and the blanks that bring it to its width.
struct Column {
  std::string_view Text;
  size_t Padding;
};

// `text` of `characters` characters, in a column `width` wide.
Column column(std::string_view text, size_t characters, size_t width) {
  return {text, characters < width ? width - characters : 0};
}

Column column(std::string_view text, size_t width) { return column(text, countCodePoints(text), width); }

// Copies `text` to `at` and returns the position just past it. (An empty
// view may have no data at all, which memcpy must not be given.)
char* place(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// A column aligned right (blanks first) or left (blanks after). The blanks
// are already there: the line grew with blanks.
char* place(char* at, const Column& column, bool right) {
  return place(at + (right ? column.Padding : 0), column.Text) + (right ? 0 : column.Padding);
}

// Background colour of a status: green 2xx, white 3xx, yellow 4xx, red else.
std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// Background colour of a method; the reset sequence for unlisted methods.
std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kResetColour;
}

// A latency is ASCII but for the "µ" of "µs", one character in two bytes.
size_t latencyCharacters(std::string_view text) { return text.ends_with("\u00b5s") ? text.size() - 1 : text.size(); }

size_t width(const Column& column) { return column.Text.size() + column.Padding; }

// The columns after the latency: the client, the method and the quoted
// path, and the line feed.
void writeLineTail(std::string& line, const AccessLogEntry& entry, bool colour) {
  const Column client = column(entry.ClientAddress, 15);
  const Column method = column(entry.Method, 7);
  const std::string_view methodOn = colour ? methodColour(entry.Method) : std::string_view();
  const std::string_view off = colour ? kResetColour : std::string_view();
  // client " |" colour " " method " " reset " "
  const size_t size = width(client) + 2 + methodOn.size() + 1 + width(method) + 1 + off.size() + 1;
  const size_t at = line.size();
  line.resize(at + size, ' ');
  char* out = line.data() + at;
  out = place(out, client, true);
  out = place(out, " |");
  out = place(out, methodOn) + 1;
  out = place(out, method, false) + 1;
  (void)place(out, off);
  appendQuotedPath(line, entry.Path);
  line += '\n';
}

}  // namespace

std::string formatErrorText(const std::vector<Error>& errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    text += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i].Message);
  }
  return text;
}

std::string formatAccessLine(const AccessLogEntry& entry, bool colour) {
  std::string line;
  // A plain line is 83 bytes besides its quoted path, and the colour
  // sequences add 24: one allocation for the usual line.
  line.reserve(128 + entry.Path.size() + entry.ErrorText.size());
  SecondText timeText;
  appendAccessLine(line, entry, colour, timeText);
  return line;
}

void appendAccessLine(std::string& line, const AccessLogEntry& entry, bool colour, SecondText& timeText) {
  line += kAccessLogTag;
  line += timeText.of(entry.Time,
                      [](std::time_t second, std::string& text) { appendLocalDateTime(text, second, "/", " - "); });

  // The status and latency columns have a known size once measured: the
  // line grows once, with blanks, and the pieces are copied into place,
  // instead of growing by each piece in turn. A status's digits are one
  // character each.
  char statusDigits[16];
  const auto digits = std::to_chars(statusDigits, statusDigits + sizeof statusDigits, entry.Status);
  const std::string_view statusText(statusDigits, static_cast<size_t>(digits.ptr - statusDigits));
  const Column status = column(statusText, statusText.size(), 3);
  char latencyText[kLongestLatencyText];
  const std::string_view latencyView(latencyText,
                                     static_cast<size_t>(writeLatency(latencyText, entry.Latency) - latencyText));
  const Column latency = column(latencyView, latencyCharacters(latencyView), 13);
  const std::string_view statusOn = colour ? statusColour(entry.Status) : std::string_view();
  const std::string_view off = colour ? kResetColour : std::string_view();
  // " |" colour " " status " " reset "| " latency " | "
  const size_t size = 2 + statusOn.size() + 1 + width(status) + 1 + off.size() + 2 + width(latency) + 3;
  const size_t at = line.size();
  line.resize(at + size, ' ');
  char* out = line.data() + at;
  out = place(out, " |");
  out = place(out, statusOn) + 1;
  out = place(out, status, true) + 1;
  out = place(out, off);
  out = place(out, "| ");
  out = place(out, latency, true);
  (void)place(out, " | ");

  writeLineTail(line, entry, colour);
  line += entry.ErrorText;
}

}  // namespace encore
