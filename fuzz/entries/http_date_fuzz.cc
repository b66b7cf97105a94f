// The HTTP-date parser. The input is a header value.
//
// Properties: a date that parses formats as an IMF-fixdate that parses to the
// same second; and an input in the IMF-fixdate form formats back to itself,
// except for the day name, which the parser does not check against the date.
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "server/http/http_date.h"

namespace encore::fuzz {

void fuzzHttpDate(std::string_view data) {
  auto parsed = parseHttpDate(data);
  if (!parsed) {
    fuzzRequire(parsed.error().Message == "invalid HTTP date", "a date failure with an unexpected text");
    return;
  }
  const std::string formatted = formatHttpDate(static_cast<std::time_t>(*parsed));
  fuzzRequire(formatted.size() == 29, "a formatted date is not 29 characters");
  auto reparsed = parseHttpDate(formatted);
  fuzzRequire(reparsed.has_value(), "a formatted date does not parse");
  fuzzRequire(*reparsed == *parsed, "a formatted date parses to another time");
  const bool imfFixdate = data.size() == 29 && data[3] == ',';
  if (imfFixdate) {
    fuzzRequire(std::string_view(formatted).substr(3) == data.substr(3), "an IMF-fixdate formats differently");
  }
}

}  // namespace encore::fuzz
