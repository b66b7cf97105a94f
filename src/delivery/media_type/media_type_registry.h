// Media types by file extension: a built-in table combined, at the first
// lookup, with the host's MIME database files. Loaded once per process under
// a one-time guard and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace encore {

// Where the host's MIME database lives. Tests point these at fixtures.
struct MediaTypeSources {
  std::vector<std::string> GlobsFiles;  // tried in order; the first that opens is read alone
  std::vector<std::string> TypesFiles;  // all read, in order, when no globs file opens
  static MediaTypeSources host();
};

class MediaTypeRegistry {
 public:
  explicit MediaTypeRegistry(MediaTypeSources sources);
  // The media type for `extension` (with its leading "."), or "" when no
  // table has it. The first call loads the tables; the view stays valid for
  // the registry's life.
  std::string_view lookup(std::string_view extension);
};

// lookupMediaType: the process-wide registry over the host's files.
std::string_view lookupMediaType(std::string_view extension);

}  // namespace encore
