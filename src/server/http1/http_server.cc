#include "server/http1/http_server.h"

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "server/http1/connection.h"

namespace encore {
namespace {

// Sessions at rest kept per loop for the next connections that wake on
// it. A keep-alive connection rests after every reply and opens a session
// for its next request: taking one from there spares the allocations of the
// session, its buffers and its request. A round of a loop opens sessions
// for its readable connections before their replies go out and rest them,
// so a few rounds' worth are kept; the rest are freed.
constexpr size_t kKeptSessions = 16;

// `session` as the HttpConnection it is, or null (and `session` freed) when
// it is of another kind. A loop gives a session back to the factory that
// opened it, but a factory that wraps another's sessions (to count them,
// say) could pass its own wrapper on: kept and reopened as an HttpConnection,
// that would be undefined behaviour far from its cause. HttpConnection is
// final, so comparing the exact type is the whole check: a load and a
// compare, not a walk of the class tree.
static_assert(std::is_final_v<HttpConnection>);
std::unique_ptr<HttpConnection> asHttpConnection(std::unique_ptr<ProtocolSession> session) {
  if (session == nullptr) return nullptr;
  const ProtocolSession& given = *session;
  if (typeid(given) != typeid(HttpConnection)) return nullptr;
  return std::unique_ptr<HttpConnection>(static_cast<HttpConnection*>(session.release()));
}

class HttpProtocol final : public ProtocolFactory {
 public:
  explicit HttpProtocol(RequestHandler& handler) : handler_(handler) {}
  std::unique_ptr<ProtocolSession> open(ByteStream& stream, LoopContext& loop) override {
    auto& resting = loop.restingSessions();
    // Only HttpConnections are kept (see recycle), but the loop's shelf is
    // not this factory's alone: the type is checked as it comes off.
    std::unique_ptr<HttpConnection> session;
    if (!resting.empty()) {
      session = asHttpConnection(std::move(resting.back()));
      resting.pop_back();
    }
    if (session == nullptr) return std::make_unique<HttpConnection>(stream, handler_);
    session->reopen(stream, handler_);
    return session;
  }
  void recycle(std::unique_ptr<ProtocolSession> resting, LoopContext& loop) override {
    auto& kept = loop.restingSessions();
    // The kept ones serve any protocol of this kind on the loop: reopen
    // names the handler too.
    if (kept.size() < kKeptSessions) {
      if (std::unique_ptr<HttpConnection> ours = asHttpConnection(std::move(resting))) {
        ours->putAway();
        kept.push_back(std::move(ours));
      }
    }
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
