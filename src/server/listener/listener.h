// The TCP listener: one socket on all local addresses of the port, one thread
// per accepted connection, each running the HTTP/1.x connection engine.
#pragma once

#include <string>

#include "common/result.h"
#include "server/http/request_handler.h"

namespace encore {

// Listens on `address` (":" + port) and serves until a permanent accept
// failure, which is returned. A failure to listen is returned at once.
Result<void> listenAndServe(const std::string& address, RequestHandler& handler);

}  // namespace encore
