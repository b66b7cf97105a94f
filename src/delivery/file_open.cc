#include "delivery/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/service_counters.h"
#include "delivery/reply_forms.h"
#include "server/http/url.h"

namespace encore {
namespace {

// `path` as the system should see it: relative to the base directory.
std::string underBase(std::string_view baseDirectory, std::string_view path) {
  if (baseDirectory == "." || baseDirectory.empty()) return std::string(path);
  std::string full(baseDirectory);
  full += '/';
  full += path;
  return full;
}

Unexpected systemFailure(std::string_view operation, std::string_view path, int code) {
  return fail(std::string(operation) + " " + std::string(path) + ": " + std::strerror(code), code);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// "/" + name, cleaned, without the leading "/": whatever ".." elements the
// name holds, the result stays below the directory it is joined to.
std::string cleanName(std::string_view name) {
  std::string rooted = "/";
  rooted += name;
  std::string cleaned = cleanPath(rooted).substr(1);
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

std::string joinUnderDirectory(std::string_view directoryPart, std::string_view name) {
  const std::string cleanedName = cleanName(name);
  std::string joined(directoryPart.empty() ? "." : directoryPart);
  joined += '/';
  joined += cleanedName;
  return cleanPath(joined);
}

Result<UniqueFd> openUnderDirectory(std::string_view baseDirectory, std::string_view directoryPart,
                                    std::string_view name, CloseBatcher* closes) {
  const std::string path = joinUnderDirectory(directoryPart, name);
  // A NUL would cut the path short at the system call and open another file.
  if (path.find('\0') != std::string::npos) return fail("invalid character in file path");
  const std::string fullPath = underBase(baseDirectory, path);
  for (;;) {
    int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd file(fd);
      file.closeWith(closes);  // only read, and done with at the end of the reply
      return file;
    }
    if (errno != EINTR) {
      countIfDescriptorShortage(errno);
      return systemFailure("open", path, errno);
    }
  }
}

Result<FileMetadata> readFileMetadata(int fd, std::string_view openedPath) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return systemFailure("stat", openedPath, errno);
  FileMetadata metadata;
  metadata.Name = std::string(lastElement(openedPath));
  metadata.Size = static_cast<int64_t>(info.st_size);
  metadata.ModifiedTime =
      FileTime{static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
  metadata.IsDirectory = S_ISDIR(info.st_mode);
  return metadata;
}

OpenFailure classifySystemError(const Error& error) {
  switch (error.SystemCode) {
    case ENOENT: return OpenFailure::NotFound;
    case EACCES:
    case EPERM: return OpenFailure::PermissionDenied;
    default: return OpenFailure::Other;
  }
}

OpenFailure classifyOpenError(const Error& error, std::string_view baseDirectory, std::string_view joinedPath) {
  OpenFailure failure = classifySystemError(error);
  if (failure != OpenFailure::Other) return failure;
  // Some component on the way is not a directory. To the client that is the
  // same as a missing file, so find out which it is. Only this error is
  // walked: the path of a file that is there always walks to a regular
  // file, so a failure of the server's own (out of descriptors or memory,
  // an I/O error) would otherwise read as "not found".
  if (error.SystemCode != ENOTDIR) return failure;
  for (size_t start = 0; start <= joinedPath.size();) {
    size_t end = joinedPath.find('/', start);
    if (end == std::string_view::npos) end = joinedPath.size();
    const bool emptyComponent = end == start;
    start = end + 1;
    if (emptyComponent) continue;
    std::string_view prefix = joinedPath.substr(0, end);
    if (prefix.find('\0') != std::string_view::npos) return failure;  // cannot be examined
    struct stat info {};
    if (::stat(underBase(baseDirectory, prefix).c_str(), &info) != 0) return failure;
    if (!S_ISDIR(info.st_mode)) return OpenFailure::NotFound;
  }
  return failure;
}

void openErrorReply(ReplyWriter& reply, OpenFailure failure) {
  switch (failure) {
    case OpenFailure::NotFound: sendErrorReply(reply, "404 page not found", 404); return;
    case OpenFailure::PermissionDenied: sendErrorReply(reply, "403 Forbidden", 403); return;
    case OpenFailure::Other: break;
  }
  sendInternalServerError(reply);
}

}  // namespace encore
