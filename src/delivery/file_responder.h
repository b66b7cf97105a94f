// File delivery: turns the path of a file into the complete HTTP reply. The
// responder opens the file, settles Last-Modified, the conditional headers,
// the content type and the byte ranges from the file's metadata and the
// request, and sends the file whole or in parts. Every failure on the way
// (missing or unreadable file, failed precondition, unsatisfiable range)
// becomes its reply. Logged are only the failures that are the server's
// own, or that no reply can tell of: a file that cannot be opened for a
// reason other than its absence or its permissions (out of descriptors,
// say), an unreadable directory, and a file that ended before its body had
// gone out (it shrank while being sent: "http: file <path> ended after N of
// M bytes: the reply was cut short").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/random_source.h"
#include "media_type/media_type_registry.h"
#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// The host-dependent inputs of the responder. The defaults are the
// production ones; tests replace them to be independent of the host.
struct FileResponderSettings {
  // Where relative paths are resolved: the working directory.
  std::string BaseDirectory = ".";
  // Source of multipart boundaries; nullptr means systemRandom().
  RandomSource* Random = nullptr;
  // Media types by extension; nullptr means the process-wide registry
  // (lookupMediaType).
  MediaTypeRegistry* MediaTypes = nullptr;
  // Receives the application-log line "http: error opening file: <error>";
  // appLog when empty.
  std::function<void(std::string_view)> Log;
};

// Writes the whole reply for the file at `relativePath`, relative to the
// working directory: status, headers and body. Called once per request
// before anything has been written to the reply. Headers set by earlier
// stages stay on every reply. Replies without a body (301, 304, 412, and a
// HEAD request) are left uncommitted for the dispatcher to commit. Every file
// it opens is closed before it returns.
void sendFileResponse(ReplyWriter& reply, const Request& request, std::string_view relativePath);
void sendFileResponse(ReplyWriter& reply, const Request& request, std::string_view relativePath,
                      const FileResponderSettings& settings);

}  // namespace encore
