// The value of a Content-Length field, as requests and replies carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace encore {

// Decimal digits only (no sign, no blanks), within int64_t; nothing for
// any other text.
std::optional<int64_t> parseContentLength(std::string_view text);

}  // namespace encore
