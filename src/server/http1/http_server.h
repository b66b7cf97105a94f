// The HTTP/1.x server: the runtime's listener serving every connection
// with the HTTP/1.x engine (connection.h) and one request handler.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "server/http/request_handler.h"
#include "server/runtime/listener.h"

namespace encore {

// The HTTP/1.x engine as the runtime's protocol: each connection is served
// by an HttpConnection calling `handler`, which must outlive the factory.
std::shared_ptr<ProtocolFactory> httpProtocol(RequestHandler& handler);

// Listens on `address` (":" + port) and serves HTTP/1.0 and HTTP/1.1 with
// `handler` until a permanent accept failure (returned) or a stop; see
// serveConnections for the address rules and the settings.
Result<void> listenAndServe(const std::string& address, RequestHandler& handler, const ListenerSettings& settings = {});

}  // namespace encore
