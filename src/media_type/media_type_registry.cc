#include "media_type/media_type_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"
#include "media_type/mime_database_files.h"

namespace encore {
namespace {

// The paths of a colon-separated list; empty pieces are dropped, so an empty
// value is an empty list.
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto piece = list.substr(0, colon);
    if (!piece.empty()) paths.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return paths;
}

// Why `path` cannot be read as a database file, or "" when it can.
std::string unreadableFileProblem(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake cannot hold the start.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::strerror(errno);
  struct stat info {};
  const bool regular = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
  return regular ? "" : "not a regular file";
}

Result<void> checkFiles(const char* setting, const char* value) {
  if (value == nullptr) return {};
  for (const std::string& path : splitPathList(value)) {
    if (const std::string problem = unreadableFileProblem(path); !problem.empty()) {
      return fail(std::string("invalid ") + setting + " \"" + value + "\": cannot read " + path + ": " + problem);
    }
  }
  return {};
}

}  // namespace

MediaTypeSources MediaTypeSources::host() {
  MediaTypeSources sources{
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
  if (const char* globs = std::getenv("ENCORE_MIME_GLOBS")) sources.GlobsFiles = splitPathList(globs);
  if (const char* types = std::getenv("ENCORE_MIME_TYPES")) sources.TypesFiles = splitPathList(types);
  return sources;
}

Result<void> checkMediaTypeSettings(const std::function<const char*(const char*)>& lookup) {
  if (auto checked = checkFiles("ENCORE_MIME_GLOBS", lookup("ENCORE_MIME_GLOBS")); !checked) return checked;
  return checkFiles("ENCORE_MIME_TYPES", lookup("ENCORE_MIME_TYPES"));
}

MediaTypeRegistry::MediaTypeRegistry(MediaTypeSources sources) : sources_(std::move(sources)) {}

std::string_view MediaTypeRegistry::lookup(std::string_view extension) {
  // After the load, a single acquire check: lookups read the tables in
  // parallel, never taking a lock.
  if (!loaded_.load(std::memory_order_acquire)) loadOnce();
  return tables_.find(extension);
}

void MediaTypeRegistry::loadOnce() {
  // A guard of our own rather than std::call_once: the C library runs that
  // one's function inside C code, and an exception thrown there (memory
  // running out while the files are read) can only unwind through it by
  // loading the unwinder anew, which fails under the same shortage and
  // ends the process. Here it unwinds through our frames alone, the tables
  // stay as they were, and a later lookup loads them again.
  std::lock_guard lock(loading_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  MediaTypeTables tables;
  load(tables);
  tables_ = std::move(tables);
  loaded_.store(true, std::memory_order_release);
}

void MediaTypeRegistry::load(MediaTypeTables& tables) const {
  tables.addBuiltins();
  // One globs2 file is a complete database: the first that opens is the
  // whole answer, even when it is empty.
  for (const auto& path : sources_.GlobsFiles) {
    if (loadGlobsFile(tables, path)) return;
  }
  for (const auto& path : sources_.TypesFiles) {
    (void)loadTypesFile(tables, path);
  }
}

std::string_view lookupMediaType(std::string_view extension) {
  static MediaTypeRegistry registry(MediaTypeSources::host());
  return registry.lookup(extension);
}

}  // namespace encore
