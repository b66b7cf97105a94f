// Local wall-clock text shared by the application log, the access log and the
// recovery reports: "YYYY/MM/DD<sep>HH:MM:SS".
//
// Every log line needs it, and the conversion to the local time zone
// (localtime_r) is costly and serialised by a process-wide lock in the C
// library. So each thread remembers the local date and time of the last
// whole second it converted, and the text it made of it with the last
// separators asked for, and reuses both for any time in that same second;
// the text shows no fraction of a second, so nothing else has to be derived.
// The memory is keyed on the whole second, so a time from any other second
// (an injected clock may jump anywhere, backwards too) is converted afresh.
// It is read and updated within one call and never held across a suspension,
// so tasks that share a thread cannot see each other's half-done state.
//
// The zone is whatever the C library has loaded (TZ, else /etc/localtime). A
// process that changes TZ and calls tzset while running keeps seeing the old
// zone for the one second a thread remembers; the service never does that.
#pragma once

#include <chrono>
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

}  // namespace encore
