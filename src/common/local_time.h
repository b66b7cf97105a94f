// Local wall-clock text shared by the application log, the access log and the
// recovery reports: "YYYY/MM/DD<sep>HH:MM:SS".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace encore {

// `dateSeparator` goes between the date fields ("/"), `middle` between the
// date and the time (" " for the application log, " - " for the access log).
std::string formatLocalDateTime(std::chrono::system_clock::time_point when,
                                std::string_view dateSeparator, std::string_view middle);

}  // namespace encore
