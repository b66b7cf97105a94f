// One JSON string, as the service writes it in its replies and in its
// structured access log. Both escape '"' and '\\', give line feed, carriage
// return, tab, backspace and form feed their short forms, write every other
// byte below 0x20 as \u00XX (lower-case hex), keep valid UTF-8 as it is and
// replace each byte that is not part of valid UTF-8 (overlong forms,
// surrogates, stray continuation bytes) by \ufffd, so that the output is
// valid UTF-8 for every reader. They differ in who reads the text next.
#pragma once

#include <string>
#include <string_view>

namespace encore {

enum class JsonTextUse {
  // A reply a browser may read: '<', '>' and '&' are escaped too, so that
  // it cannot be taken for markup, and U+2028 and U+2029, which end lines
  // in JavaScript source.
  Reply,
  // A log line: DEL (0x7F) is escaped too, as the control byte it is.
  Log,
};

// Appends `text` to `out` as a JSON string, quotes included.
void appendJsonText(std::string& out, std::string_view text, JsonTextUse use);

}  // namespace encore
