// The router: the request handler that the listener calls for every parsed
// request. It picks the chain of the matching route (global stages, then the
// route's handler) or the not-found fallback (the global stages alone), and
// runs it in a fresh RequestContext.
//
// Matching is exact: the method byte for byte, and the percent-decoded path
// without any cleaning. A path that differs from a route of the same method
// only by a trailing slash is redirected instead (see slash_redirect.h).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/service_counters.h"
#include "server/http/request_handler.h"
#include "server/pipeline/request_context.h"

namespace encore {

class Router : public RequestHandler {
 public:
  // Appends a global stage. Routes registered afterwards carry it, and the
  // not-found fallback always runs the current global stages.
  void use(ChainEntry stage);
  // Registers `handler` for `method` and `path`, behind the global stages
  // that are in place now. `kind` is the route's name in the service
  // counters; requests that match no route count as Other.
  void handle(std::string method, std::string path, ChainEntry handler, RouteKind kind = RouteKind::Other);

  // dispatchRequest: serves one request. Safe to call concurrently once
  // every stage and route is registered.
  void serve(Request& request, ResponseSink& reply) override;

 private:
  struct Route {
    Chain Entries;
    RouteKind Kind = RouteKind::Other;
  };
  struct MethodRoutes {
    std::string Method;
    std::unordered_map<std::string, Route> Paths;
  };

  const MethodRoutes* routesFor(std::string_view method) const;
  static bool offersSlashRedirect(const MethodRoutes& routes, std::string_view path);
  // Runs the chain or redirect for the request; returns the route taken.
  RouteKind dispatch(RequestContext& context) const;
  void serveNotFound(RequestContext& context) const;

  std::vector<MethodRoutes> routes_;  // in order of first registration
  Chain globalStages_;
  Chain fallback_;  // equal to globalStages_
};

}  // namespace encore
