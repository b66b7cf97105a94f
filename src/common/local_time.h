// Local wall-clock text shared by the application log, the access log and the
// recovery reports: "YYYY/MM/DD<sep>HH:MM:SS".
//
// The conversion to the local time zone (localtime_r) is costly and
// serialised by a process-wide lock in the C library, so a text made for
// every request (the access log's) is made once per second by the loop that
// serves it (SecondText in round_clock.h); the application log and the
// recovery reports, written now and then, convert each time.
//
// The zone is whatever the C library has loaded (TZ, else /etc/localtime).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace encore {

// `dateSeparator` goes between the date fields ("/"), `middle` between the
// date and the time (" " for the application log, " - " for the access log).
// Times before 1970 count from the second that begins at or before them.
std::string formatLocalDateTime(std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                                std::string_view middle);

// The same text appended to `out`, for callers that build a longer line.
void appendLocalDateTime(std::string& out, std::chrono::system_clock::time_point when, std::string_view dateSeparator,
                         std::string_view middle);
// The same for the whole second `second` since the epoch.
void appendLocalDateTime(std::string& out, std::time_t second, std::string_view dateSeparator, std::string_view middle);

// The same text written into `out` without allocating, for a report made
// when memory has run out. Writes at most `capacity` bytes including a
// terminating NUL and returns the length of the text (cut to fit).
size_t writeLocalDateTime(char* out, size_t capacity, std::chrono::system_clock::time_point when,
                          const char* dateSeparator, const char* middle);

}  // namespace encore
