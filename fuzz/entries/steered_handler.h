// A request handler that request headers steer, so that the fuzz targets
// that run whole connections reach every reply shape from plain request
// text:
//
//   X-Read: N      read at most N body bytes (default: the whole body)
//   X-Piece: N     in reads of N bytes (1 to 65536, default 512)
//   X-Close: any   then give up on the rest of the body (BodyReader::close)
//   X-Status: N    commit status N (100 to 999, default 200)
//   X-Length: T    send "Content-Length: T" as given, valid or not
//   X-Body: N      write N body bytes (at most 70000), in 1000-byte writes
//   X-File: N      then N bytes of a 4096-byte file (fewer if it ends first)
//   X-Echo: T      send T back as the reply header "X-Echo"
#pragma once

#include "server/http1/http_server.h"

namespace encore::fuzz {

class SteeredHandler : public RequestHandler {
 public:
  void serve(Request& request, ResponseSink& reply) override;
};

}  // namespace encore::fuzz
