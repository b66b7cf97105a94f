// File delivery: turns the path of a file into the complete HTTP reply, with
// its preconditions, content type, byte ranges and error replies.
#pragma once

#include <string_view>

#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// Writes the whole reply for the file at `relativePath` (relative to the
// working directory). Every failure becomes a reply.
void sendFileResponse(ReplyWriter& reply, const Request& request, std::string_view relativePath);

}  // namespace encore
