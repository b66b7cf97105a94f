#include "media_type/mime_database_files.h"

#include <fstream>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace encore {
namespace {

// Calls `handle` with every line of the file at `path`, without its line end.
// Lines longer than kMaxMimeFileLine are skipped. False when the file cannot
// be opened.
template <class Handler>
bool forEachLine(const std::string& path, Handler handle) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  std::streambuf* input = file.rdbuf();
  std::string line;
  bool overlong = false;
  auto finish = [&] {
    if (!overlong) {
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() <= kMaxMimeFileLine) handle(text);
    }
    line.clear();
    overlong = false;
  };
  for (int c = input->sbumpc(); c != std::char_traits<char>::eof(); c = input->sbumpc()) {
    if (c == '\n') {
      finish();
    } else if (line.size() <= kMaxMimeFileLine) {
      // One byte beyond the limit is kept so that a CR LF line of exactly
      // the limit still fits once its CR is dropped.
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  if (!line.empty() || overlong) finish();
  return true;
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isAsciiSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

bool loadGlobsFile(MediaTypeTables& tables, const std::string& path) {
  return forEachLine(path, [&](std::string_view line) {
    // weight:type:glob[:flags[:...]]
    const auto fields = splitAt(line, ':');
    if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '#') return;
    const auto glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    const auto extension = glob.substr(1);
    // Only plain "*.ext" globs name an extension; patterns do not.
    if (extension.find_first_of("?*[") != std::string_view::npos) return;
    // Built-in entries and earlier lines win.
    if (tables.hasExact(extension)) return;
    tables.registerExtension(extension, fields[1]);
  });
}

bool loadTypesFile(MediaTypeTables& tables, const std::string& path) {
  return forEachLine(path, [&](std::string_view line) {
    // type ext ext ...   (extensions without their dot)
    const auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0].front() == '#') return;
    std::string extension;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].front() == '#') break;
      extension.clear();
      extension.push_back('.');
      extension.append(fields[i]);
      tables.registerExtension(extension, fields[0]);
    }
  });
}

}  // namespace encore
