#include "server/pipeline/router.h"

#include <algorithm>
#include <chrono>

#include "server/pipeline/slash_redirect.h"

namespace encore {

void Router::use(ChainEntry stage) {
  globalStages_.push_back(std::move(stage));
  fallback_ = globalStages_;
}

void Router::handle(std::string method, std::string path, ChainEntry handler, RouteKind kind) {
  MethodRoutes* routes = nullptr;
  for (auto& entry : routes_) {
    if (entry.Method == method) routes = &entry;
  }
  if (routes == nullptr) routes = &routes_.emplace_back(MethodRoutes{std::move(method), {}});
  // The stages are copied, so a later call to use does not reach this route.
  Chain chain = globalStages_;
  chain.push_back(std::move(handler));
  // Registering the same method and path again replaces the earlier route.
  routes->Paths[std::move(path)] = Route{std::move(chain), kind};
}

const Router::MethodRoutes* Router::routesFor(std::string_view method) const {
  for (const auto& entry : routes_) {
    if (entry.Method == method) return &entry;
  }
  return nullptr;
}

bool Router::offersSlashRedirect(const MethodRoutes& routes, std::string_view path) {
  if (!path.empty() && path.back() == '/') {
    // "/a/" matches a registered "/a" here; otherwise the check below still tries "/a//".
    if (routes.Paths.count(std::string(path.substr(0, path.size() - 1))) != 0) return true;
  }
  return routes.Paths.count(std::string(path) + "/") != 0;
}

void Router::serve(Request& request, ResponseSink& sink) {
  const LevelRaised inFlight(ServiceLevel::RequestsInFlight);
  const auto start = std::chrono::steady_clock::now();
  ReplyWriter reply(sink);
  RequestContext context(request, reply);
  const RouteKind kind = dispatch(context);
  context.replyDone();
  const auto took = std::chrono::steady_clock::now() - start;
  countEvent(request.ProtoMajor == 2   ? ServiceEvent::RequestHttp2
             : request.ProtoMinor == 0 ? ServiceEvent::RequestHttp10
                                       : ServiceEvent::RequestHttp11);
  countRequest(kind, reply.status(), static_cast<uint64_t>(std::max<int64_t>(reply.size(), 0)),
               std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

RouteKind Router::dispatch(RequestContext& context) const {
  const Request& request = context.request();
  const MethodRoutes* routes = routesFor(request.Method);
  if (routes != nullptr) {
    auto route = routes->Paths.find(request.Path);
    if (route != routes->Paths.end()) {
      // The context keeps only a pointer to these entries, so the route table must not change
      // while the chain runs.
      context.setChain(&route->second.Entries);
      context.continueChain();
      // A chain that wrote nothing still sends its recorded status.
      context.reply().commitHeader();
      return route->second.Kind;
    }
    // "/" itself is never redirected.
    if (request.Path != "/" && offersSlashRedirect(*routes, request.Path)) {
      sendSlashRedirect(context);
      return RouteKind::Other;
    }
  }
  serveNotFound(context);
  return RouteKind::Other;
}

void Router::serveNotFound(RequestContext& context) const {
  ReplyWriter& reply = context.reply();
  context.setChain(&fallback_);
  // Set before the stages run, so one that commits without choosing a status sends 404, and one
  // that sets its own still replaces it.
  reply.forceStatus(404);
  context.continueChain();
  // A stage has answered already (preflight, refusal, recovered failure).
  if (reply.isCommitted()) return;
  reply.headers().set("Content-Type", "text/plain");
  // A failed write leaves the reply as it is; there is no one to tell.
  (void)reply.write("404 page not found");
}

}  // namespace encore
