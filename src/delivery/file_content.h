// The reply for an opened regular file: Last-Modified, the preconditions,
// the content type, the range plan, the framing headers and the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/file_responder.h"
#include "delivery/last_modified.h"
#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// A file reply whose file ended before the body it announced had gone out:
// the file shrank while it was being sent.
struct CutShortBody {
  int64_t Sent = 0;       // body bytes that went out (the reply's size)
  int64_t Announced = 0;  // body bytes the reply announced
};

// Sends the open file `fd`, named `name` (its base name, which decides the
// media type), of `size` bytes last modified at `modified`. Early replies
// keep the headers set before them: 412 and 304 carry Last-Modified, error
// replies drop it. A body copy that fails midway just ends the body, and the
// listener, seeing fewer bytes than announced, closes the connection.
// Returns what was sent when the file ended first, for the caller to report;
// nullopt otherwise, also when a write failed (the client left: the
// connection's business, not the file's).
std::optional<CutShortBody> sendFileContent(ReplyWriter& reply, const Request& request, std::string_view name,
                                            FileTime modified, int64_t size, int fd,
                                            const FileResponderSettings& settings);

}  // namespace encore
