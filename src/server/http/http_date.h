// HTTP dates. Replies carry them in the IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); requests may use that form or one of the
// two obsolete forms that HTTP/1.1 recipients must still accept:
//
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"

namespace encore {

// `seconds` since the Unix epoch, written in UTC as an IMF-fixdate.
std::string formatHttpDate(std::time_t seconds);

// Parses `text` as an HTTP-date, trying the IMF-fixdate, RFC 850 and asctime
// forms in that order; the first that matches the whole text wins. Returns
// the seconds since the Unix epoch (negative before 1970). Names of days and
// months and "GMT" are matched case-sensitively; the day name must be a real
// one but is not checked against the date. A two-digit RFC 850 year means
// 1969 to 2068 (69..99 -> 19xx, 00..68 -> 20xx). Fails with
// "invalid HTTP date" for anything else, including an impossible calendar
// date or time of day (no leap second).
Result<int64_t> parseHttpDate(std::string_view text);

}  // namespace encore
