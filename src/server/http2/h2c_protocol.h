// HTTP/2 in clear text with prior knowledge, beside HTTP/1: a connection
// whose first bytes are the whole client preface is served as HTTP/2, any
// other as `http1` serves it, byte for byte as without this protocol.
#pragma once

#include <memory>

#include "server/http/request_handler.h"
#include "server/runtime/protocol_session.h"

namespace encore {

// `handler` outlives the factory; `http1` serves what is not HTTP/2.
std::shared_ptr<ProtocolFactory> h2cProtocol(std::shared_ptr<ProtocolFactory> http1, RequestHandler& handler);

}  // namespace encore
