// Opening the requested file and reading its metadata, and turning a failure
// of either into the reply a client should see (404, 403 or 500).
//
// Paths are resolved under a base directory, which is the working directory
// in production ("."); tests point it at a scratch directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "delivery/last_modified.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// What the responder reads from an opened file, once, right after opening it.
struct FileMetadata {
  std::string Name;  // the last element of the path that was opened
  int64_t Size = 0;
  FileTime ModifiedTime;
  bool IsDirectory = false;
};

// How a failure to open a file or read its metadata is answered.
enum class OpenFailure { NotFound, PermissionDenied, Other };

// The path that `name` names under `directoryPart`: "/" + name is cleaned
// lexically, so that ".." cannot climb out of the directory part, then joined
// to the directory part ("." when empty) and cleaned again.
// ("assets/", "flag.mp3") gives "assets/flag.mp3".
std::string joinUnderDirectory(std::string_view directoryPart, std::string_view name);

// Opens joinUnderDirectory(directoryPart, name), taken relative to
// `baseDirectory`, for reading. Fails with the system's error (SystemCode set
// to errno), or with "invalid character in file path" (SystemCode 0) when
// the path holds a NUL byte. The file, only read, closes with `closes`'
// next batch when given (a loop's, at the end of the reply's round).
Result<UniqueFd> openUnderDirectory(std::string_view baseDirectory, std::string_view directoryPart,
                                    std::string_view name, CloseBatcher* closes = nullptr);

// Reads the metadata of the open file `fd`, which was opened as `openedPath`.
// Fails with the system's error.
Result<FileMetadata> readFileMetadata(int fd, std::string_view openedPath);

// Classifies a failed open of `joinedPath` (relative to `baseDirectory`). A
// missing path is NotFound and a refused one PermissionDenied. For ENOTDIR
// each prefix of the path is examined from the first component on: a prefix
// that exists but is not a directory makes it NotFound (the file cannot
// exist below it); a prefix that cannot be examined, or a path of
// directories only, keeps it Other. Every other failure is Other: out of
// descriptors or memory, an I/O error, a loop of symbolic links, a NUL byte.
OpenFailure classifyOpenError(const Error& error, std::string_view baseDirectory, std::string_view joinedPath);

// The classification of a failed metadata read: by its error code alone.
OpenFailure classifySystemError(const Error& error);

// Sends the error reply for `failure`: 404 "404 page not found",
// 403 "403 Forbidden" or 500 "500 Internal Server Error".
void openErrorReply(ReplyWriter& reply, OpenFailure failure);

}  // namespace encore
