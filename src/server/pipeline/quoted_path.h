// The request path as the access log writes it: a double-quoted literal in
// which nothing can break the line or hide in the terminal. Printable
// characters stay as they are; everything else becomes a backslash escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace encore {

// `text` between double quotes. Inside, '"' and '\\' get a backslash; BEL,
// backspace, form feed, line feed, carriage return, tab and vertical tab
// become \a \b \f \n \r \t \v; other bytes below 0x20, 0x7F and every byte
// that is not part of valid UTF-8 become \xNN. Letters, marks, numbers,
// punctuation, symbols and the ASCII space are kept; any other character
// (other spaces such as U+00A0, format and private-use characters) becomes
// \uNNNN, or \UNNNNNNNN above U+FFFF. Hex digits are lower case.
std::string quotePath(std::string_view text);
// The same, appended to `out`.
void appendQuotedPath(std::string& out, std::string_view text);

// The number of characters (code points) in `text`, counting each byte that
// is not part of valid UTF-8 as one. Used to align the access-log columns.
size_t countCodePoints(std::string_view text);

}  // namespace encore
