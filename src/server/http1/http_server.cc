/*
 * Wraps the request handler in a factory that gives each stream its own HttpConnection, and passes
 * that factory to serveConnections, whose result is returned as it is.
 */
#include "server/http1/http_server.h"

#include <memory>

#include "server/http1/connection.h"

namespace encore {
namespace {

class HttpProtocol final : public ProtocolFactory {
 public:
  explicit HttpProtocol(RequestHandler& handler) : handler_(handler) {}
  std::unique_ptr<ProtocolSession> open(ByteStream& stream) override {
    return std::make_unique<HttpConnection>(stream, handler_);
  }

 private:
  // Borrowed, not owned: each connection opened here gets this same reference.
  RequestHandler& handler_;
};

}  // namespace

std::shared_ptr<ProtocolFactory> httpProtocol(RequestHandler& handler) {
  return std::make_shared<HttpProtocol>(handler);
}

Result<void> listenAndServe(const std::string& address, RequestHandler& handler, const ListenerSettings& settings) {
  return serveConnections(address, httpProtocol(handler), settings);
}

}  // namespace encore
