// The reply for an opened regular file: Last-Modified, the preconditions,
// the content type, the range plan, the framing headers and the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/file_responder.h"
#include "delivery/last_modified.h"
#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// The extension of a file name: from its last "." to the end, dot included;
// empty when the name has no "." after its last "/".
std::string_view fileExtension(std::string_view name);

// The file's media type: the reply's existing "Content-Type" (its first
// value; an entry without values means an empty type), else the media type
// of the extension of `name`, else the sniffed type of the file's first 512
// bytes. Sets "Content-Type" unless it was already there. Reads at offsets,
// never moving the file position; a failed read sniffs what was read.
std::string settleContentType(ReplyWriter& reply, std::string_view name, int fd,
                              const FileResponderSettings& settings);

// Sends the open file `fd`, named `name` (its base name, which decides the
// media type), of `size` bytes last modified at `modified`. Early replies
// keep the headers set before them: 412 and 304 carry Last-Modified, error
// replies drop it. A body copy that fails midway (the client left, the file
// shrank) just ends the body: the listener sees fewer bytes than announced.
void sendFileContent(ReplyWriter& reply, const Request& request, std::string_view name, FileTime modified,
                     int64_t size, int fd, const FileResponderSettings& settings);

}  // namespace encore
