#include "service/service.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

#include "admin/admin_handler.h"
#include "admin/admin_listener.h"
#include "common/app_log.h"
#include "metrics/upload_endpoint.h"
#include "server/http1/http_server.h"
#include "server/http2/h2c_protocol.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/cross_origin.h"
#include "server/pipeline/recovery_stage.h"
#include "server/runtime/cpu_budget.h"
#include "server/runtime/io_ring.h"
#include "service/health_check.h"
#include "service/stop_signals.h"
#include "service/version.h"

namespace encore {
namespace {

const char* fromEnvironment(const char* name) { return std::getenv(name); }

// How often the TLS pair's files are looked at for a change.
constexpr std::chrono::seconds kCertificateCheck{2};

// Reads the TLS pair again whenever either file changes: an operator's copy,
// a renewal, or a Kubernetes Secret volume re-pointing its link. New
// handshakes get the new pair at once, connections already open keep theirs,
// and a pair that fails to load leaves the current one serving, said once
// per failure.
void watchCertificateFiles(std::shared_ptr<TlsContext> tls) {
  std::string failure;
  for (;;) {
    std::this_thread::sleep_for(kCertificateCheck);
    if (!tls->filesChanged()) continue;
    if (auto reloaded = tls->reload(); !reloaded) {
      if (reloaded.error().Message != failure)
        appLog("TLS: keeping the current certificate: " + reloaded.error().Message);
      failure = reloaded.error().Message;
      continue;
    }
    failure.clear();
    if (auto warning = tls->certificateWarning()) appLog(*warning);
  }
}

// The admin listener (metrics, readiness) at `address`. `draining` tells
// readiness that a stop signal has started a drain.
Result<void> startAdmin(const AdminAddress& address, const ConnectionLimits& serviceLimits, bool useIoRing,
                        std::function<bool()> draining, std::shared_ptr<TlsContext> tls) {
  AdminSettings settings;
  if (tls) {
    settings.CertificateExpiry = [tls]() -> std::optional<int64_t> {
      return std::chrono::duration_cast<std::chrono::seconds>(tls->certificateExpiry().time_since_epoch()).count();
    };
  }
  settings.Version = kEncoreVersion;
  settings.Revision = kEncoreRevision;
  settings.Readiness.Draining = std::move(draining);
  // Serves for the life of the process, like the service's own pipeline.
  static AdminHandler* handler = nullptr;
  handler = new AdminHandler(std::move(settings));
  return startAdminListener(address, *handler, adminConnectionLimits(serviceLimits), useIoRing);
}

}  // namespace

std::unique_ptr<Router> buildRouter(const ServiceSettings& settings) {
  auto router = std::make_unique<Router>();
  AccessLogSettings accessLog;
  accessLog.TrustedProxyNetworks = settings.TrustedProxyNetworks;
  accessLog.Format = settings.AccessLog;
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
  // The settings reader has checked the origins, which is all that can fail.
  router->use(buildCrossOriginPolicy(settings.CrossOrigin).value());

  // Routes come last, so that both carry all five global stages.
  router->handle("GET", "/health", handleHealthCheck, RouteKind::Health);
  if (settings.MusicWatch) {
    UploadHandlerSettings upload;
    upload.Selector.Watch = true;
    router->handle("POST", "/", newMetricsUploadHandler(std::move(upload)), RouteKind::Upload);
  } else {
    router->handle("POST", "/", handleMetricsUpload, RouteKind::Upload);
  }
  return router;
}

Result<std::unique_ptr<Router>> buildRouter() {
  SettingsReading reading = readServiceSettings(fromEnvironment);
  if (!reading.Problems.empty()) return fail(reading.Problems.front());
  return buildRouter(reading.Settings);
}

std::string listenAddressFromEnvironment() { return listenAddressOf(std::getenv("PORT")); }

int runService() {
  // A peer that goes away must not kill the process, and standard output
  // may be a pipe too.
  std::signal(SIGPIPE, SIG_IGN);

  // Every start failure is one application-log line and status 1.
  auto failToStart = [](const Error& error) {
    appLog("Failed to start server:" + error.Message);
    return 1;
  };
  const SettingsReading reading = readServiceSettings(fromEnvironment);
  if (!reading.Problems.empty()) return failToStart(reading.Problems.front());
  const ServiceSettings& service = reading.Settings;
  auto router = buildRouter(service);

  for (const std::string& warning : reading.Warnings) appLog(warning);

  ListenerSettings settings;
  settings.Limits = service.Limits;
  if (service.TlsPair) {
    settings.Tls = service.TlsPair.get();
    settings.Limits.HandshakeTimeout = service.Tls.HandshakeTimeout;
  }
  settings.UseIoRing = service.UseIoRing;
  settings.Balance.Enabled = service.LoopBalance;
  settings.PollBeforeSleep = service.PollBeforeSleep;
  settings.HeadBudget = service.HeadBudget;
  settings.Loops = service.Loops;
  settings.Drain = service.Drain;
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
  // After the stop signals are taken, so that these threads leave them alone.
  if (service.TlsPair) std::thread(watchCertificateFiles, service.TlsPair).detach();
  if (service.Admin) {
    if (auto admin = startAdmin(
            *service.Admin, service.Limits, service.UseIoRing, [] { return draining.load(); }, service.TlsPair);
        !admin) {
      return failToStart(admin.error());
    }
  }

  // Event loops may still be finishing requests when serving ends, so the
  // pipeline they use lives as long as the process.
  static RequestHandler* pipeline = nullptr;
  pipeline = router.release();
  // PORT is checked here, by the listener, and a bad one fails the start
  // as listening on it would.
  // With h2c, a clear-text connection that begins with the HTTP/2 preface
  // is served as HTTP/2, every other one as before.
  std::shared_ptr<ProtocolFactory> protocol = httpProtocol(*pipeline);
  if (service.H2c && !service.TlsPair) protocol = h2cProtocol(std::move(protocol), *pipeline);
  auto served = serveConnections(service.ListenAddress, std::move(protocol), settings);
  if (!served) return failToStart(served.error());
  // A stop signal ended serving. After a drain the work is done: exit at
  // once, without running destructors under loops that may still hold a
  // request cut short by the drain's end. A second signal during the drain
  // ends the process as a signal without a drain would.
  if (settings.Drain.count() > 0 && !stopSignalWaits(settings.StopFd)) ::_exit(0);
  endByStopSignal(settings.StopFd);
}

}  // namespace encore
