// The admin listener's requests: GET /metrics (the service counters and
// process figures for a metrics scraper), GET /ready (whether the service
// can deliver tracks and is not draining), HEAD of either (the same head, no body), and 404 for
// everything else. It writes no access-log
// lines: scrapes every few seconds would drown the service's own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "admin/process_stats.h"
#include "admin/readiness.h"
#include "server/http/request_handler.h"

namespace encore {

struct AdminSettings {
  std::string Version;   // shown by encore_build_info
  std::string Revision;  // likewise: the source revision, or "unknown"
  ProcessStatsSource Process;
  ReadinessSettings Readiness;  // its Draining comes from the service's stop
  // With TLS on: when the certificate served expires, in seconds since the
  // epoch. Unset: no TLS.
  std::function<std::optional<int64_t>()> CertificateExpiry;
};

class AdminHandler : public RequestHandler {
 public:
  explicit AdminHandler(AdminSettings settings);
  void serve(Request& request, ResponseSink& reply) override;

 private:
  AdminSettings settings_;
  ReadinessCheck readiness_;
};

}  // namespace encore
