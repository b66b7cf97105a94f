// The application log: one line per message on standard error, behind the
// local date and time ("2024/01/02 15:04:05 message"). No level, no tag, no
// fraction of a second. A line feed is added unless the message ends in one.
//
// A message that repeats the one before it within a second is not written
// again: a fault that fails every request (no descriptors left, say) would
// otherwise write a line per request, millions of them. The first goes out
// at once; the next one after its second says how many there were instead
// ("<message> (N more in the last second)"), and so does the next other
// message, before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace encore {

void appLog(std::string_view message);

// Decides what the log writes for each message (see above); thread-safe.
class RepeatedMessages {
 public:
  using Clock = std::chrono::steady_clock;

  // The messages to write for `message` logged at `now`, in order: none
  // while it repeats the last one within a second of the last written.
  std::vector<std::string> admit(std::string_view message, Clock::time_point now);

 private:
  static std::string counted(std::string_view message, uint64_t more);

  std::mutex mutex_;
  bool any_ = false;
  std::string last_;
  Clock::time_point written_{};  // when the last message was written
  uint64_t held_ = 0;            // repeats of it not written since
};

// The complete line for `message` logged at `when`, in the local time zone.
std::string formatAppLogLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace encore
