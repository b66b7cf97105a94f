/*
 * Copies a file's stream buffer into a string, without asking for its size first.
 */
#include "common/small_file.h"

#include <fstream>
#include <sstream>

namespace encore {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on `text` alone, so the result is "", not nullopt.
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

}  // namespace encore
