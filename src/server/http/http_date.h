// HTTP dates in the IMF-fixdate form: "Mon, 02 Jan 2006 15:04:05 GMT".
#pragma once

#include <ctime>
#include <string>

namespace encore {

// `seconds` since the Unix epoch, written in UTC as an IMF-fixdate.
std::string formatHttpDate(std::time_t seconds);

}  // namespace encore
