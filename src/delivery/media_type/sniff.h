// Content sniffing: a media type for a piece of content from its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace encore {

// Only the first 512 bytes count. Never returns an empty text.
std::string sniffMediaType(std::string_view data);

}  // namespace encore
