#include "server/http/content_length.h"

#include <charconv>

namespace encore {

std::optional<int64_t> parseContentLength(std::string_view text) {
  // from_chars takes a leading "-"; a length never has one.
  if (text.empty() || text.front() == '-') return std::nullopt;
  int64_t length = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace encore
