#include "server/pipeline/access_log_line.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "common/local_time.h"
#include "server/pipeline/quoted_path.h"

namespace encore {
namespace {

void appendPadded(std::string& out, std::string_view text, size_t width, bool right) {
  const size_t length = countCodePoints(text);
  const size_t padding = length < width ? width - length : 0;
  // One growth of the line, blanks and all, and the text copied into it.
  const size_t at = out.size();
  out.resize(at + padding + text.size(), ' ');
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at + (right ? padding : 0)));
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
  appendAccessLine(line, entry, colour);
  return line;
}

void appendAccessLine(std::string& line, const AccessLogEntry& entry, bool colour) {
  line += kAccessLogTag;
  appendLocalDateTime(line, entry.Time, "/", " - ");
  line += " |";
  if (colour) line += statusColour(entry.Status);
  line += ' ';
  char status[16];
  const auto digits = std::to_chars(status, status + sizeof status, entry.Status);
  appendPadded(line, std::string_view(status, static_cast<size_t>(digits.ptr - status)), 3, true);
  line += ' ';
  if (colour) line += kResetColour;
  line += "| ";
  std::string latency;  // short enough to need no allocation
  appendLatency(latency, entry.Latency);
  appendPadded(line, latency, 13, true);
  line += " | ";
  appendPadded(line, entry.ClientAddress, 15, true);
  line += " |";
  if (colour) line += methodColour(entry.Method);
  line += ' ';
  appendPadded(line, entry.Method, 7, false);
  line += ' ';
  if (colour) line += kResetColour;
  line += ' ';
  appendQuotedPath(line, entry.Path);
  line += '\n';
  line += entry.ErrorText;
}

}  // namespace encore
