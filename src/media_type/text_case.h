// Lower-casing of extensions for the case-insensitive media type table.
#pragma once

#include <string>
#include <string_view>

namespace encore {

// True when every byte of `text` is below 0x80.
bool isAsciiText(std::string_view text);

// `text` in lower case. Pure ASCII text changes only in "A" to "Z"; text with
// any byte of 0x80 or above is lower-cased by the Unicode simple case mapping,
// character by character, and bytes that are not valid UTF-8 stay unchanged.
std::string lowerCaseText(std::string_view text);

}  // namespace encore
