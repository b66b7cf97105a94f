#include "common/local_time.h"

#include <ctime>
#include <fmt/format.h>

namespace encore {

std::string formatLocalDateTime(std::chrono::system_clock::time_point when,
                                std::string_view dateSeparator, std::string_view middle) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // to_time_t truncates toward zero; local time wants the floor.
  if (std::chrono::system_clock::from_time_t(seconds) > when) --seconds;
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", local.tm_year + 1900, dateSeparator,
                     local.tm_mon + 1, dateSeparator, local.tm_mday, middle, local.tm_hour, local.tm_min,
                     local.tm_sec);
}

}  // namespace encore
