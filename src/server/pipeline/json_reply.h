// Compact JSON replies. An object is flat, its members are texts, and it is
// written with the members in byte order of their names, whatever order the
// handler built it in.
#pragma once

#include <map>
#include <string>

namespace encore {

using JsonObject = std::map<std::string, std::string>;

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// The object as compact JSON, without white space or a final line feed. Texts
// escape '"', '\\', control bytes, '<', '>', '&', U+2028 and U+2029, and
// replace each byte that is not valid UTF-8 by \ufffd.
std::string encodeJson(const JsonObject& object);

}  // namespace encore
