#include "common/app_log.h"

#include "common/local_time.h"
#include "common/output.h"

namespace encore {

std::string formatAppLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = formatLocalDateTime(when, "/", " ");
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void appLog(std::string_view message) {
  writeStandardError(formatAppLogLine(std::chrono::system_clock::now(), message));
}

}  // namespace encore
