// URL path helpers shared by the listener, the redirects and file delivery.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace encore {

// Decodes %XX escapes. Fails with "invalid URL escape" on a malformed escape.
Result<std::string> percentDecode(std::string_view text);

// Escapes `path` for use as the path of a URL: letters, digits and
// "-_.~$&+,/:;=@" stay, every other byte becomes "%XX" (upper-case hex).
std::string escapeUrlPath(std::string_view path);

// Escapes only the bytes of 0x80 and above, as "%xx" (lower-case hex), for
// a Location header that must stay ASCII.
std::string escapeNonAscii(std::string_view text);

// Lexical path cleaning: runs of "/" become one, "." elements go, ".." removes
// itself and the element before it, ".." at the start of a rooted path goes,
// a trailing "/" goes (except for the root itself), and "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace encore
