// Media types by file extension. The process-wide registry combines a
// built-in table with the host's MIME database files, which it reads once, at
// the first lookup, under a one-time guard. Every later lookup only reads the
// tables, so lookups from many connections run in parallel without locks.
//
// Host files, in the order they are tried:
//   globs2 files: "/usr/local/share/mime/globs2", "/usr/share/mime/globs2".
//     The first one that opens is read alone; the rest, and all types files,
//     are skipped, even when it yielded no entries.
//   types files (only when no globs2 file opens): "/etc/mime.types",
//     "/etc/apache2/mime.types", "/etc/apache/mime.types",
//     "/etc/httpd/conf/mime.types". Every one that opens is read, in order.
//
// Operator override (read once, when the process-wide registry is created at
// the first lookupMediaType call):
//   ENCORE_MIME_GLOBS  colon-separated globs2 paths replacing the host list;
//   ENCORE_MIME_TYPES  colon-separated types paths replacing the host list.
// A variable that is set but empty means "no files of that kind"; one that is
// unset keeps the host list. Setting both to "" gives the built-in table only,
// which makes the service independent of the host's MIME database. A file
// the operator names is one they expect to be read: the service checks at
// start that each opens (checkMediaTypeSettings), where a host file that is
// not there is only one the host lacks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media_type/media_type_tables.h"

namespace encore {

// Where the MIME database lives. Tests point these at fixtures.
struct MediaTypeSources {
  std::vector<std::string> GlobsFiles;  // tried in order; the first that opens is read alone
  std::vector<std::string> TypesFiles;  // all read, in order, when no globs file opens

  // The host's files, with the ENCORE_MIME_GLOBS / ENCORE_MIME_TYPES
  // overrides applied.
  static MediaTypeSources host();
};

// Fails, naming the setting and the file, when a file that ENCORE_MIME_GLOBS
// or ENCORE_MIME_TYPES (read through `lookup`) names cannot be opened for
// reading or is not a regular file: `invalid ENCORE_MIME_TYPES
// "/etc/mime.typs": cannot read /etc/mime.typs: No such file or directory`.
// The host's own lists are not checked: a host without one of them types
// files by their first bytes.
Result<void> checkMediaTypeSettings(const std::function<const char*(const char*)>& lookup);

class MediaTypeRegistry {
 public:
  explicit MediaTypeRegistry(MediaTypeSources sources);

  // The media type for `extension` (with its leading "."), or "" when no
  // table has it: first the exact table, then the lower-cased extension in
  // the lower-case table. Never fails; files that cannot be opened or lines
  // that break the format are skipped. The first call loads the tables, and
  // calls that arrive during the load wait for it. The view stays valid for
  // the registry's life.
  std::string_view lookup(std::string_view extension);

 private:
  void loadOnce();
  void load(MediaTypeTables& tables) const;

  MediaTypeSources sources_;
  std::atomic<bool> loaded_{false};
  std::mutex loading_;
  MediaTypeTables tables_;
};

// The media type for `extension` from the process-wide registry over the
// host's files (see above), or "" when no table has it. Never fails; the view
// stays valid for the life of the process.
std::string_view lookupMediaType(std::string_view extension);

}  // namespace encore
