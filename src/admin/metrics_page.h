// The admin listener's /metrics page: the service counters, the process
// figures and the build, in the text exposition format. The service's own
// metric names start with "encore_"; the process figures carry the usual
// "process_" names, so that stock dashboards and alerts find them. Counters
// end in "_total"; times are in seconds and sizes in bytes. A process figure
// that could not be read is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/process_stats.h"
#include "common/service_counters.h"

namespace encore {

// `version` and `revision` name the build in encore_build_info.
// `certificateExpiry`, with TLS on, is the served certificate's notAfter in
// seconds since the epoch (encore_tls_certificate_expiry_seconds).
std::string renderMetricsPage(const ServiceCounts& counts, const ProcessStats& process, std::string_view version,
                              std::string_view revision, std::optional<int64_t> certificateExpiry = std::nullopt);

}  // namespace encore
