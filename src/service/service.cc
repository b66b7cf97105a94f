#include "service/service.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>

#include <unistd.h>

#include "admin/admin_handler.h"
#include "admin/admin_listener.h"
#include "common/app_log.h"
#include "metrics/upload_endpoint.h"
#include "server/http1/http_server.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/cross_origin.h"
#include "server/pipeline/recovery_stage.h"
#include "server/runtime/cpu_budget.h"
#include "server/runtime/io_ring.h"
#include "server/runtime/loop_balance.h"
#include "service/front_end_policy.h"
#include "service/health_check.h"
#include "service/stop_signals.h"
#include "service/version.h"

namespace encore {
namespace {

// The networks of the reverse proxies in front of the service, whose
// forwarding headers the access log believes: TRUSTED_PROXY_NETWORKS, a
// comma-separated list of address/prefix-length entries. Unset means none.
Result<std::vector<IpNetwork>> trustedProxyNetworksFromEnvironment() {
  const char* text = std::getenv("TRUSTED_PROXY_NETWORKS");
  if (text == nullptr) return std::vector<IpNetwork>{};
  auto networks = parseIpNetworkList(text);
  if (!networks) return fail("TRUSTED_PROXY_NETWORKS: " + networks.error().Message);
  return networks;
}

// ENCORE_ADMIN_ADDRESS: where the admin listener (metrics, readiness)
// listens. Unset or empty, there is none and no second socket exists.
// `draining` tells readiness that a stop signal has started a drain.
Result<void> startAdminListenerFromEnvironment(bool useIoRing, std::function<bool()> draining) {
  const char* text = std::getenv("ENCORE_ADMIN_ADDRESS");
  if (text == nullptr || *text == '\0') return {};
  auto address = parseAdminAddress(text);
  if (!address) return fail("ENCORE_ADMIN_ADDRESS: " + address.error().Message);
  AdminSettings settings;
  settings.Version = kEncoreVersion;
  settings.Revision = kEncoreRevision;
  settings.Readiness.Draining = std::move(draining);
  // Serves for the life of the process, like the service's own pipeline.
  static AdminHandler* handler = nullptr;
  handler = new AdminHandler(std::move(settings));
  return startAdminListener(*address, *handler, useIoRing);
}

}  // namespace

Result<std::unique_ptr<Router>> buildRouter() {
  auto router = std::make_unique<Router>();
  AccessLogSettings accessLog;
  auto trustedProxies = trustedProxyNetworksFromEnvironment();
  if (!trustedProxies) return fail(trustedProxies.error());
  accessLog.TrustedProxyNetworks = std::move(*trustedProxies);
  auto format = readAccessLogFormat([](const char* name) { return std::getenv(name); });
  if (!format) return fail(format.error());
  accessLog.Format = *format;
  // The text log writes a line from both stages. A json line is one object
  // per request, written by the outer stage alone: its duration covers the
  // whole chain, and it also logs a request whose inner stages failed.
  AccessLogSettings innerAccessLog = accessLog;
  innerAccessLog.WritesLine = accessLog.Format == AccessLogFormat::Text;

  // Access log and recovery twice, as separate instances: the outer pair
  // also guards the inner pair.
  router->use(newAccessLogStage(accessLog));
  router->use(newRecoveryStage());
  router->use(newAccessLogStage(innerAccessLog));
  router->use(newRecoveryStage());

  auto policy = frontEndPolicy(std::getenv("ENCORE_ALLOWED_ORIGINS"));
  if (!policy) return fail(policy.error());
  auto crossOrigin = buildCrossOriginPolicy(*policy);
  if (!crossOrigin) return fail(crossOrigin.error());
  router->use(std::move(*crossOrigin));

  // Routes come last, so that both carry all five global stages.
  router->handle("GET", "/health", handleHealthCheck, RouteKind::Health);
  router->handle("POST", "/", handleMetricsUpload, RouteKind::Upload);
  return router;
}

std::string listenAddressFromEnvironment() {
  const char* port = std::getenv("PORT");
  return std::string(":") + (port != nullptr && *port != '\0' ? port : "8080");
}

int runService() {
  // A peer that goes away must not kill the process, and standard output
  // may be a pipe too.
  std::signal(SIGPIPE, SIG_IGN);

  // Every start failure is one application-log line and status 1.
  auto failToStart = [](const Error& error) {
    appLog("Failed to start server:" + error.Message);
    return 1;
  };
  auto router = buildRouter();
  if (!router) return failToStart(router.error());
  ListenerSettings settings;
  auto environment = [](const char* name) { return std::getenv(name); };
  auto limits = readConnectionLimits(environment);
  if (!limits) return failToStart(limits.error());
  settings.Limits = *limits;
  auto useIoRing = readUseIoRing(environment);
  if (!useIoRing) return failToStart(useIoRing.error());
  settings.UseIoRing = *useIoRing;
  auto balancing = readLoopBalanceEnabled(environment);
  if (!balancing) return failToStart(balancing.error());
  settings.Balance.Enabled = *balancing;
  auto poll = readPollBeforeSleep(environment);
  if (!poll) return failToStart(poll.error());
  settings.PollBeforeSleep = *poll;
  auto loops = readLoopCount(environment);
  if (!loops) return failToStart(loops.error());
  settings.Loops = *loops;
  auto drain = readDrainSeconds(environment);
  if (!drain) return failToStart(drain.error());
  settings.Drain = *drain;
  // Before any thread starts, so that every thread leaves them to the wait.
  auto stopFd = takeStopSignals();
  if (!stopFd) return failToStart(stopFd.error());
  settings.StopFd = *stopFd;
  // Set when a drain starts, before the service port stops listening:
  // /ready fails from then on, while the requests in flight finish.
  static std::atomic<bool> draining{false};
  settings.TakeStop = [fd = *stopFd] {
    draining.store(true);
    takeStopSignal(fd);
  };
  // After the stop signals are taken, so that its thread leaves them alone.
  if (auto admin = startAdminListenerFromEnvironment(settings.UseIoRing, [] { return draining.load(); }); !admin) {
    return failToStart(admin.error());
  }
  // Event loops may still be finishing requests when serving ends, so the
  // pipeline they use lives as long as the process.
  static RequestHandler* pipeline = nullptr;
  pipeline = router->release();
  auto served = listenAndServe(listenAddressFromEnvironment(), *pipeline, settings);
  if (!served) return failToStart(served.error());
  // A stop signal ended serving. After a drain the work is done: exit at
  // once, without running destructors under loops that may still hold a
  // request cut short by the drain's end. A second signal during the drain
  // ends the process as a signal without a drain would.
  if (settings.Drain.count() > 0 && !stopSignalWaits(settings.StopFd)) ::_exit(0);
  endByStopSignal(settings.StopFd);
}

}  // namespace encore
