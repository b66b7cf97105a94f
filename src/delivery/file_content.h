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

// Sends the open file `fd`, named `name` (its base name, which decides the
// media type), of `size` bytes last modified at `modified`. Early replies
// keep the headers set before them: 412 and 304 carry Last-Modified, error
// replies drop it. A body copy that fails midway (the client left, the file
// shrank) just ends the body: the listener sees fewer bytes than announced.
void sendFileContent(ReplyWriter& reply, const Request& request, std::string_view name, FileTime modified, int64_t size,
                     int fd, const FileResponderSettings& settings);

}  // namespace encore
