// Picking lines out of a text for assertions: a metrics page or a log
// holds many, and a test compares only those of one family.
#pragma once

#include <string>

namespace encore::testing_support {

// The lines of `text` that start with `prefix`, each with its line feed, in order.
inline std::string linesStartingWith(const std::string& text, const std::string& prefix) {
  std::string found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) found += line + "\n";
    at = end + 1;
  }
  return found;
}

}  // namespace encore::testing_support
