// Media type texts in the syntax of RFC 2045, section 5.1:
//   type "/" subtype *(";" attribute "=" value)
// where type, subtype and attribute are tokens and a value is a token or a
// quoted-string. White space is allowed around the ";" and the "=".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace encore {

struct MediaType {
  std::string Type;                               // "type/subtype", lower case
  std::map<std::string, std::string> Parameters;  // lower-case names; values unquoted
};

// Parses `text`. Fails with "mime: no media type" for an empty text,
// "mime: invalid media type" when the type or subtype is not a token, and
// "mime: invalid media parameter" for a malformed or repeated parameter. A
// trailing ";" is tolerated.
Result<MediaType> parseMediaType(std::string_view text);

// Writes `mediaType` back: the type, then for each parameter in name order
// "; " + name + "=" + value, quoting a value that is not a token.
std::string formatMediaType(const MediaType& mediaType);

}  // namespace encore
