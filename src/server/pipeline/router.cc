#include "server/pipeline/router.h"

#include "server/pipeline/slash_redirect.h"

namespace encore {

void Router::use(ChainEntry stage) {
  globalStages_.push_back(std::move(stage));
  fallback_ = globalStages_;
}

void Router::handle(std::string method, std::string path, ChainEntry handler) {
  MethodRoutes* routes = nullptr;
  for (auto& entry : routes_) {
    if (entry.Method == method) routes = &entry;
  }
  if (routes == nullptr) routes = &routes_.emplace_back(MethodRoutes{std::move(method), {}});
  Chain chain = globalStages_;
  chain.push_back(std::move(handler));
  routes->Paths[std::move(path)] = std::move(chain);
}

const Router::MethodRoutes* Router::routesFor(std::string_view method) const {
  for (const auto& entry : routes_) {
    if (entry.Method == method) return &entry;
  }
  return nullptr;
}

bool Router::offersSlashRedirect(const MethodRoutes& routes, std::string_view path) {
  if (!path.empty() && path.back() == '/') {
    if (routes.Paths.count(std::string(path.substr(0, path.size() - 1))) != 0) return true;
  }
  return routes.Paths.count(std::string(path) + "/") != 0;
}

void Router::serve(Request& request, ResponseSink& sink) {
  ReplyWriter reply(sink);
  RequestContext context(request, reply);

  const MethodRoutes* routes = routesFor(request.Method);
  if (routes != nullptr) {
    auto route = routes->Paths.find(request.Path);
    if (route != routes->Paths.end()) {
      context.setChain(&route->second);
      context.continueChain();
      // A chain that wrote nothing still sends its recorded status.
      reply.commitHeader();
      return;
    }
    // "/" itself is never redirected.
    if (request.Path != "/" && offersSlashRedirect(*routes, request.Path)) {
      sendSlashRedirect(context);
      return;
    }
  }
  serveNotFound(context);
}

void Router::serveNotFound(RequestContext& context) const {
  ReplyWriter& reply = context.reply();
  context.setChain(&fallback_);
  reply.forceStatus(404);
  context.continueChain();
  // A stage has answered already (preflight, refusal, recovered failure).
  if (reply.isCommitted()) return;
  reply.headers().set("Content-Type", "text/plain");
  // A failed write leaves the reply as it is; there is no one to tell.
  (void)reply.write("404 page not found");
}

}  // namespace encore
