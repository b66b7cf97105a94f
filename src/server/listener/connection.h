// The HTTP/1.x engine for one connection: reads requests one after another,
// hands each to the request handler, frames the replies and decides whether
// the connection carries another request.
#pragma once

#include "server/http/request_handler.h"
#include "server/listener/byte_stream.h"

namespace encore {

// Serves requests on `stream` until the peer leaves or a reply ends the
// connection. Never throws: a failure that escapes the handler is logged
// ("http: panic serving ...") and ends the connection without a reply.
void serveConnection(ByteStream& stream, RequestHandler& handler);

}  // namespace encore
