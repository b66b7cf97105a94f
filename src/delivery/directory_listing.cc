#include "delivery/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/app_log.h"
#include "common/unique_fd.h"
#include "delivery/reply_forms.h"
#include "server/http/html_text.h"
#include "server/http/url.h"

namespace encore {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Entry {
  std::string Name;
  bool IsDirectory = false;
};

bool isDirectoryEntry(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  // Some file systems leave the type out of the entry; ask for it. The
  // entry itself counts, not what a symbolic link points to.
  struct stat info {};
  return ::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::vector<std::string>> readDirectoryNames(int directoryFd) {
  // fdopendir takes over its descriptor, and the caller keeps its own.
  UniqueFd ownFd(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
  if (!ownFd) return fail(std::strerror(errno), errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(ownFd.get()));
  if (!dir) {
    const int code = errno;
    return fail(std::strerror(code), code);
  }
  (void)ownFd.release();  // the DIR closes it now
  // The duplicate shares the file position: start from the first entry.
  ::rewinddir(dir.get());

  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(std::strerror(errno), errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), isDirectoryEntry(dir.get(), *entry)});
  }

  // std::string compares its bytes as unsigned values, as the order requires.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (Entry& entry : entries) {
    if (entry.IsDirectory) entry.Name += '/';
    names.push_back(std::move(entry.Name));
  }
  return names;
}

std::string formatListingEntry(std::string_view name) {
  std::string link = escapeUrlPath(name);
  std::string_view firstSegment = std::string_view(name).substr(0, name.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) link.insert(0, "./");
  std::string line = "<a href=\"";
  line += link;
  line += "\">";
  line += escapeHtml(name);
  line += "</a>";
  return line;
}

void sendDirectoryListing(ReplyWriter& reply, int directoryFd) {
  auto names = readDirectoryNames(directoryFd);
  if (!names) {
    appLog("http: error reading directory: " + names.error().Message);
    sendPlainError(reply, "Error reading directory", 500);
    return;
  }

  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  // Written as it is produced, in pieces of about 32 KiB, so a long listing
  // is never held whole.
  constexpr size_t kPiece = 32 * 1024;
  std::string piece = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : *names) {
    piece += formatListingEntry(name);
    piece += '\n';
    if (piece.size() >= kPiece) {
      if (!reply.write(piece)) return;  // the client is gone
      piece.clear();
    }
  }
  piece += "</pre>\n";
  (void)reply.write(piece);
}

}  // namespace encore
