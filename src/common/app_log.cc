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

std::string RepeatedMessages::counted(std::string_view message, uint64_t more) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  return std::string(message) + " (" + std::to_string(more) + " more in the last second)";
}

std::vector<std::string> RepeatedMessages::admit(std::string_view message, Clock::time_point now) {
  std::lock_guard hold(mutex_);
  std::vector<std::string> out;
  const bool withinSecond = now - written_ < std::chrono::seconds(1);
  if (any_ && message == last_) {
    if (withinSecond) {
      ++held_;
      return out;
    }
    // This one stands for itself and the ones held back.
    out.push_back(held_ > 0 ? counted(message, held_ + 1) : std::string(message));
  } else {
    if (any_ && held_ > 0) out.push_back(counted(last_, held_));
    out.emplace_back(message);
    last_ = message;
    any_ = true;
  }
  held_ = 0;
  written_ = now;
  return out;
}

void appLog(std::string_view message) {
  static RepeatedMessages repeats;
  for (const std::string& text : repeats.admit(message, RepeatedMessages::Clock::now())) {
    writeStandardError(formatAppLogLine(std::chrono::system_clock::now(), text));
  }
}

}  // namespace encore
