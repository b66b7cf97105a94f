// The admin listener's /metrics page: the service counters, the process
// figures and the build, in the text exposition format. Every metric name
// starts with "encore_"; counters end in "_total"; times are in seconds and
// sizes in bytes.
#pragma once

#include <string>
#include <string_view>

#include "admin/process_stats.h"
#include "common/service_counters.h"

namespace encore {

std::string renderMetricsPage(const ServiceCounts& counts, const ProcessStats& process, std::string_view version);

}  // namespace encore
