// A test-only server: the production router with two extra routes whose
// handlers fail, so that end-to-end tests can watch the recovery stages at
// work. These routes never exist in the encore binary.
//
//   GET /fail            throws before writing anything
//   GET /fail-committed  commits 200 and part of a body, then throws
#include <csignal>
#include <stdexcept>

#include "common/app_log.h"
#include "server/http1/http_server.h"
#include "service/service.h"

namespace {

[[gnu::noinline]] void failHandler(encore::RequestContext&) {
  throw std::runtime_error("handler failed");  // throw site of GET /fail
}

[[gnu::noinline]] void failAfterCommitHandler(encore::RequestContext& context) {
  context.reply().headers().set("Content-Type", "text/plain");
  (void)context.reply().write("partial");
  throw std::runtime_error("handler failed after commit");
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does: a peer may go away
  auto router = encore::buildRouter();
  if (!router) {
    encore::appLog("Failed to start server:" + router.error().Message);
    return 1;
  }
  (*router)->handle("GET", "/fail", failHandler);
  (*router)->handle("GET", "/fail-committed", failAfterCommitHandler);
  auto served = encore::listenAndServe(encore::listenAddressFromEnvironment(), **router);
  if (!served) {
    encore::appLog("Failed to start server:" + served.error().Message);
    return 1;
  }
  return 0;
}
