// The HTTP/1.x engine for one connection: reads requests one after another,
// hands each to the request handler, frames the replies and decides whether
// the connection carries another request.
#pragma once

#include "server/http/request_handler.h"
#include "server/listener/byte_stream.h"


#include <chrono>
#include <string>

namespace encore {

// What survives between two requests of a connection, so that an idle
// connection can be set aside and resumed on another thread.
struct ConnectionState {
  std::string LastMethod;  // a stray CR LF after a POST body is skipped
};

struct ConnectionOptions {
  // When the connection has waited this long for its next request, the
  // engine returns Idle instead of blocking; 0 waits forever.
  std::chrono::milliseconds IdleAfter{0};
};

enum class ConnectionOutcome {
  Closed,  // the connection is over; close the stream
  Idle,    // no request is pending; resume with the same state when input arrives
};

// Serves requests on `stream` until the peer leaves, a reply ends the
// connection, or (with IdleAfter) the connection falls idle. Never throws: a
// failure that escapes the handler is logged ("http: panic serving ...") and
// ends the connection without a reply.
ConnectionOutcome serveConnection(ByteStream& stream, RequestHandler& handler, ConnectionState& state,
                                  const ConnectionOptions& options = {});

// Serves the whole life of a connection on the calling thread.
inline void serveConnection(ByteStream& stream, RequestHandler& handler) {
  ConnectionState state;
  serveConnection(stream, handler, state);
}

}  // namespace encore
