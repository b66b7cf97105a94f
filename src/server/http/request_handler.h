// What the listener calls for each request it has parsed.
#pragma once

#include "server/http/request.h"
#include "server/http/response_sink.h"

namespace encore {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Serves one request. Returns when the reply is complete as far as the
  // handler is concerned; the listener then finishes the framing.
  virtual void serve(Request& request, ResponseSink& reply) = 0;
};

}  // namespace encore
