#include "delivery/file_responder.h"

#include <optional>
#include <string>

#include "common/app_log.h"
#include "common/loop_services.h"
#include "common/unique_fd.h"
#include "delivery/directory_listing.h"
#include "delivery/file_content.h"
#include "delivery/file_open.h"
#include "delivery/preconditions.h"
#include "delivery/reply_forms.h"

namespace encore {
namespace {

// True when the URL path has a ".." piece between any "/" or "\" separators:
// such a request could climb out of the served directory and is refused
// before anything is opened.
bool hasParentSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The last element of a URL path that does not end with "/" ("." for an
// empty one), the target of the redirect that adds the missing "/".
std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct OpenedFile {
  UniqueFd Fd;
  FileMetadata Metadata;
  std::string Path;  // relative to the base directory, for the log
};

// The index file of a directory named `name` under `directoryPart`, when it
// opens and its metadata can be read. Failures just mean "no index".
std::optional<OpenedFile> openIndexFile(std::string_view directoryPart, std::string_view name,
                                        const FileResponderSettings& settings, CloseBatcher* closes) {
  if (name.ends_with('/')) name.remove_suffix(1);
  std::string indexName(name);
  indexName += "/index.html";
  auto fd = openUnderDirectory(settings.BaseDirectory, directoryPart, indexName, closes);
  if (!fd) return std::nullopt;
  std::string path = joinUnderDirectory(directoryPart, indexName);
  auto metadata = readFileMetadata(fd->get(), path);
  if (!metadata) return std::nullopt;
  return OpenedFile{std::move(*fd), std::move(*metadata), std::move(path)};
}

// Answers a failed open or metadata read. A failure of the server's own
// (Other) is logged as well: it must not pass for a missing file, and the
// client's 500 says nothing of its cause.
void answerOpenFailure(ReplyWriter& reply, OpenFailure failure, const Error& error,
                       const FileResponderSettings& settings) {
  if (failure == OpenFailure::Other) {
    const std::string line = "http: error opening file: " + error.Message;
    if (settings.Log) {
      settings.Log(line);
    } else {
      appLog(line);
    }
  }
  openErrorReply(reply, failure);
}

}  // namespace

void sendFileResponse(ReplyWriter& reply, const Request& request, std::string_view relativePath) {
  sendFileResponse(reply, request, relativePath, FileResponderSettings{});
}

void sendFileResponse(ReplyWriter& reply, const Request& request, std::string_view relativePath,
                      const FileResponderSettings& settings) {
  /* request path check */
  if (hasParentSegment(request.Path)) {
    sendErrorReply(reply, "invalid URL path", 400);
    return;
  }

  /* split: "assets/flag.mp3" -> "assets/" and "flag.mp3" */
  const size_t slash = relativePath.rfind('/');
  const std::string_view directoryPart =
      slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);

  /* index redirect: a directory's index page is served under the directory's URL */
  if (request.Path.ends_with("/index.html")) {
    sendRelativeRedirect(reply, request, "./");
    return;
  }

  /* open */
  const std::string path = joinUnderDirectory(directoryPart, name);
  auto opened = openUnderDirectory(settings.BaseDirectory, directoryPart, name, closesOf(request.Loop));
  if (!opened) {
    answerOpenFailure(reply, classifyOpenError(opened.error(), settings.BaseDirectory, path), opened.error(), settings);
    return;
  }
  UniqueFd file = std::move(*opened);

  /* metadata */
  auto metadata = readFileMetadata(file.get(), path);
  if (!metadata) {
    answerOpenFailure(reply, classifySystemError(metadata.error()), metadata.error(), settings);
    return;
  }
  FileMetadata info = std::move(*metadata);

  /* directory: its index page, else its listing */
  std::optional<OpenedFile> index;  // kept open until the reply is written
  if (info.IsDirectory) {
    if (request.Path.empty() || !request.Path.ends_with('/')) {
      std::string target(lastPathElement(request.Path));
      target += '/';
      sendRelativeRedirect(reply, request, target);
      return;
    }
    index = openIndexFile(directoryPart, name, settings, closesOf(request.Loop));
    if (index) info = index->Metadata;
  }
  const int fd = index ? index->Fd.get() : file.get();
  if (info.IsDirectory) {
    if (checkIfModifiedSince(request, info.ModifiedTime) == conditionFalse) {
      sendNotModified(reply);
      return;
    }
    setLastModifiedHeader(reply, info.ModifiedTime);
    sendDirectoryListing(reply, fd);
    return;
  }

  /* regular file */
  auto cutShort = sendFileContent(reply, request, info.Name, info.ModifiedTime, info.Size, fd, settings);
  // The file shrank while it was sent. The client sees only a connection
  // that closed early; the operator sees which file, and by how much.
  if (cutShort) {
    appLog("http: file " + (index ? index->Path : path) + " ended after " + std::to_string(cutShort->Sent) + " of " +
           std::to_string(cutShort->Announced) + " bytes: the reply was cut short");
  }
}

}  // namespace encore
