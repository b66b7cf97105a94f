// Content sniffing: a media type for a piece of content, found by comparing
// its first bytes with a fixed table of signatures (HTML tags, XML, PDF,
// images, audio and video containers, fonts, archives, and plain text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace encore {

// Only this many leading bytes of the content are ever looked at.
inline constexpr size_t kSniffBytes = 512;

// The media type of `data` by its first kSniffBytes bytes (longer input is
// cut): the result of the first signature that matches, or
// "application/octet-stream" when none does. Never returns an empty text and
// never fails.
std::string sniffMediaType(std::string_view data);

}  // namespace encore
