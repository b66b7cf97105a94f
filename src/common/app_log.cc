#include "common/app_log.h"

#include "common/local_time.h"
#include "common/output.h"

namespace encore {

std::string formatAppLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line;
  // 19 for the date and time, a space, the message and perhaps a line feed.
  line.reserve(21 + message.size());
  appendLocalDateTime(line, when, "/", " ");
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void appLog(std::string_view message) {
  writeStandardError(formatAppLogLine(std::chrono::system_clock::now(), message));
}

}  // namespace encore
