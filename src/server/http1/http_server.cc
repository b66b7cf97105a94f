#include "server/http1/http_server.h"

#include <memory>
#include <vector>

#include "server/http1/connection.h"

namespace encore {
namespace {

// Sessions at rest kept per thread for the next connections that wake on
// it. A keep-alive connection rests after every reply and opens a session
// for its next request: taking one from here spares the allocations of the
// session, its buffers and its request. A round of a loop opens sessions
// for its readable connections before their replies go out and rest them,
// so a few rounds' worth are kept; the rest are freed.
constexpr size_t kKeptSessions = 16;

std::vector<std::unique_ptr<HttpConnection>>& restingSessions() {
  thread_local std::vector<std::unique_ptr<HttpConnection>> sessions;
  return sessions;
}

class HttpProtocol final : public ProtocolFactory {
 public:
  explicit HttpProtocol(RequestHandler& handler) : handler_(handler) {}
  std::unique_ptr<ProtocolSession> open(ByteStream& stream) override {
    auto& resting = restingSessions();
    if (resting.empty()) return std::make_unique<HttpConnection>(stream, handler_);
    std::unique_ptr<HttpConnection> session = std::move(resting.back());
    resting.pop_back();
    session->reopen(stream, handler_);
    return session;
  }
  void recycle(std::unique_ptr<ProtocolSession> resting) override {
    auto& kept = restingSessions();
    // A loop gives a session back, at rest, to the factory that opened it,
    // so this is one of ours. The kept ones serve any protocol of this kind
    // on the thread: reopen names the handler too.
    if (kept.size() < kKeptSessions) {
      kept.emplace_back(static_cast<HttpConnection*>(resting.release()));
      kept.back()->putAway();
    }
  }

 private:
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
