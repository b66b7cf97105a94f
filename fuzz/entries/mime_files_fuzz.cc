// The readers of the host MIME database: globs2 files ("weight:type:glob"
// lines) and mime.types files ("type ext ext ..." lines), read through the
// registry as the service reads them, after its built-in table. The input is
// the file's contents.
//
// Properties: every extension the file names resolves to what the reading
// rules say: in a globs2 file the built-in entry or the first line with a
// valid type wins, in a mime.types file the last line with a valid type wins;
// a type that is not text is stored exactly as written, and every stored
// type parses, with a non-empty charset for text types.
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "media_type/media_type_registry.h"
#include "media_type/media_type_syntax.h"
#include "media_type/media_type_tables.h"

namespace encore::fuzz {
namespace {

// The file's lines as the readers see them: split at LF, one CR dropped.
std::vector<std::string_view> fileLines(std::string_view contents) {
  std::vector<std::string_view> lines = splitLines(contents);
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

std::vector<std::string_view> splitAtColons(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

std::vector<std::string_view> splitAtSpace(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  while (true) {
    const auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    const auto end = line.find_first_of(kSpace);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end);
  }
}

// What the reading rules say each extension maps to, before text types get
// their charset: the written type text.
using Expected = std::map<std::string, std::string, std::less<>>;

// `stored` is what registering `written` must leave: the text itself, or for
// a text type without a charset the type rebuilt with one.
void checkStoredType(std::string_view stored, std::string_view written) {
  auto parsed = parseMediaType(stored);
  fuzzRequire(parsed.has_value(), "a stored type does not parse");
  if (written.starts_with("text/")) {
    auto charset = parsed->Parameters.find("charset");
    fuzzRequire(charset != parsed->Parameters.end() && !charset->second.empty(), "a text type has no charset");
    const MediaType declared = parseMediaType(written).value();
    auto declaredCharset = declared.Parameters.find("charset");
    if (declaredCharset != declared.Parameters.end() && !declaredCharset->second.empty()) {
      fuzzRequire(stored == written, "a text type with its charset was rewritten");
    }
  } else {
    fuzzRequire(stored == written, "a stored type differs from the file");
  }
}

}  // namespace

void fuzzGlobsFile(std::string_view data) {
  MemoryFile file(data);
  MediaTypeRegistry registry(MediaTypeSources{{file.path()}, {}});
  Expected expected;
  for (std::string_view line : fileLines(data)) {
    const auto fields = splitAtColons(line);
    if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '#') continue;
    const std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) continue;
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) continue;
    if (!parseMediaType(fields[1])) continue;
    expected.emplace(std::string(extension), std::string(fields[1]));  // the first one wins
  }
  MediaTypeTables builtins;
  builtins.addBuiltins();
  for (const auto& [extension, written] : expected) {
    const std::string_view stored = registry.lookup(extension);
    if (builtins.hasExact(extension)) {
      fuzzRequire(stored == builtins.find(extension), "a globs2 entry replaced a built-in one");
    } else {
      checkStoredType(stored, written);
    }
  }
}

void fuzzTypesFile(std::string_view data) {
  MemoryFile file(data);
  MediaTypeRegistry registry(MediaTypeSources{{}, {file.path()}});
  Expected expected;
  for (std::string_view line : fileLines(data)) {
    const auto fields = splitAtSpace(line);
    if (fields.size() < 2 || fields[0].front() == '#' || !parseMediaType(fields[0])) continue;
    for (size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
      std::string extension(1, '.');
      extension += fields[i];
      expected[extension] = std::string(fields[0]);  // the last one wins
    }
  }
  // A types file replaces built-in entries: check them as any other.
  for (const auto& [extension, written] : expected) checkStoredType(registry.lookup(extension), written);
}

}  // namespace encore::fuzz
