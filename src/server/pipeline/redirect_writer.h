// Redirect replies: a Location header, and for GET a short HTML body that
// links to the target, for clients that do not follow redirects.
#pragma once

#include <string_view>

#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// Writes a redirect to `target` with `status` on `reply`:
//  - A target without scheme and host is made clean first: a relative one is
//    put behind the directory of request.Path, dot segments and repeated
//    slashes are removed, a trailing "/" and the "?query" are kept. A target
//    with a scheme or a host, or one that is no URL reference, is used as is.
//  - Location is the target with every byte >= 0x80 written as %xx.
//  - GET and HEAD get Content-Type "text/html; charset=utf-8" unless the
//    reply already has a content type.
//  - The status is recorded; only GET (without an earlier content type)
//    writes the body, which commits the reply. For every other method the
//    caller commits it, with an empty body.
// A failed body write is left alone: the client has what it has.
void writeRedirect(ReplyWriter& reply, const Request& request, std::string_view target, int status);

}  // namespace encore
