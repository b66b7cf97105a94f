// The application log: one line per message on standard error, behind the
// local date and time ("2024/01/02 15:04:05 message"). No level, no tag, no
// fraction of a second. A line feed is added unless the message ends in one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace encore {

void appLog(std::string_view message);

// The complete line for `message` logged at `when`, in the local time zone.
std::string formatAppLogLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace encore
