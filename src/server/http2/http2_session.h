// An HTTP/2 connection as the runtime's protocol session. The session runs
// the whole connection in the one task the loop gives it: it reads frames,
// lets nghttp2 take them in, and serves every stream whose request head is
// complete in a task of its own, with the request handler HTTP/1 uses. A
// stream's task never touches the socket: its body comes from what the
// connection task received for it, and its reply goes into a buffer of its
// own that the connection task frames as DATA as the peer's windows allow.
// A task whose buffer is full, or whose body has not come yet, waits, and
// the others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/http/request_handler.h"
#include "server/runtime/byte_stream.h"
#include "server/runtime/protocol_session.h"

namespace encore {

// The client preface, which a clear-text HTTP/2 connection begins with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the server announces in its SETTINGS.
inline constexpr uint32_t kHttp2MaxConcurrentStreams = 100;
// The same bound as the whole head of an HTTP/1 request.
inline constexpr uint32_t kHttp2MaxHeaderListSize = 1052672;

// A session over `stream` serving its streams with `handler` (both outlive
// it); `received` is what the connection has sent so far, from its preface on.
std::unique_ptr<ProtocolSession> openHttp2Session(ByteStream& stream, RequestHandler& handler,
                                                  std::string_view received);

// Serves the whole connection on the calling thread, with blocking reads:
// the driver for tests and fuzzing.
void serveHttp2Connection(ByteStream& stream, RequestHandler& handler);

}  // namespace encore
