// The fixed reply forms of file delivery: the plain-text error reply (with
// and without the removal of the file's validators) and the relative
// redirect. None of them sets a Content-Length; the listener frames them.
#pragma once

#include <string_view>

#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// Removes "Cache-Control", "Content-Encoding", "Etag" and "Last-Modified",
// which described the file and not this error, then sends sendPlainError.
void sendErrorReply(ReplyWriter& reply, std::string_view text, int status);

// The reply to a failure on the server's side (out of descriptors or
// memory, a failing disk): sendErrorReply with 500 and
// "500 Internal Server Error". The same whether it was the chosen file or
// the music directory that could not be opened.
void sendInternalServerError(ReplyWriter& reply);

// Removes "Content-Length", sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff",
// records `status` and writes `text` and a line feed as the body. A failed
// write is ignored: the client is gone and there is no one left to tell.
void sendPlainError(ReplyWriter& reply, std::string_view text, int status);

// 301 to `target`, with "?" and the request's raw query appended when it has
// one, and no body.
void sendRelativeRedirect(ReplyWriter& reply, const Request& request, std::string_view target);

}  // namespace encore
