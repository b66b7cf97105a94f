#include "admin/metrics_page.h"

#include <array>
#include <optional>

#include "admin/exposition.h"

namespace encore {
namespace {

// Indexed by the numeric value of RouteKind, so the names must stand in the enumeration's order. A
// new kind needs its name here: the array grows with kCount, and a missing name compiles but
// leaves an empty route label.
constexpr std::array<std::string_view, static_cast<size_t>(RouteKind::kCount)> kRouteNames = {"health", "upload",
                                                                                              "other"};

// The index is not checked; callers pass positions from their loops over counts.Routes.
std::string_view routeName(size_t route) { return kRouteNames[route]; }

void writeRequests(ExpositionText& out, const ServiceCounts& counts) {
  out.family("encore_requests_total", "counter", "Requests served, by route and status code.");
  for (size_t route = 0; route < counts.Routes.size(); ++route) {
    const auto& byStatus = counts.Routes[route].ByStatus;
    for (size_t slot = 0; slot < byStatus.size(); ++slot) {
      if (byStatus[slot] == 0) continue;  // only codes that occurred
      const std::string code =
          slot + 1 == byStatus.size() ? "other" : std::to_string(kFirstCountedStatus + static_cast<int>(slot));
      const Label labels[] = {{"route", routeName(route)}, {"code", code}};
      out.sample("encore_requests_total", labels, byStatus[slot]);
    }
  }

  out.family("encore_requests_by_protocol_total", "counter", "Requests served, by protocol version.");
  const std::pair<std::string_view, ServiceEvent> versions[] = {
      {"HTTP/1.0", ServiceEvent::RequestHttp10},
      {"HTTP/1.1", ServiceEvent::RequestHttp11},
      {"HTTP/2.0", ServiceEvent::RequestHttp2},
  };
  for (const auto& [name, event] : versions) {
    const Label labels[] = {{"protocol", name}};
    out.sample("encore_requests_by_protocol_total", labels, counts.event(event));
  }

  out.family("encore_reply_body_bytes_total", "counter", "Reply body bytes handed to connections.");
  out.sample("encore_reply_body_bytes_total", {}, counts.BodyBytes);

  out.family("encore_request_body_bytes_total", "counter", "Request body bytes read by the handlers.");
  out.sample("encore_request_body_bytes_total", {}, counts.RequestBodyBytes);

  out.family("encore_request_duration_seconds", "histogram",
             "Time from routing a request to its handler's return, by route.");
  for (size_t route = 0; route < counts.Routes.size(); ++route) {
    const ServiceCounts::Route& routeCounts = counts.Routes[route];
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket < kDurationBuckets.size(); ++bucket) {
      cumulative += routeCounts.Buckets[bucket];
      const std::string bound = formatSampleValue(kDurationBuckets[bucket]);
      const Label labels[] = {{"route", routeName(route)}, {"le", bound}};
      out.sample("encore_request_duration_seconds_bucket", labels, cumulative);
    }
    const Label infinity[] = {{"route", routeName(route)}, {"le", "+Inf"}};
    out.sample("encore_request_duration_seconds_bucket", infinity, routeCounts.Requests);
    const Label labels[] = {{"route", routeName(route)}};
    out.sample("encore_request_duration_seconds_sum", labels,
               static_cast<double>(routeCounts.DurationNanoseconds) / 1e9);
    out.sample("encore_request_duration_seconds_count", labels, routeCounts.Requests);
  }
}

void writeUploads(ExpositionText& out, const ServiceCounts& counts) {
  out.family("encore_uploads_total", "counter", "Upload bodies, by what became of them.");
  const std::pair<std::string_view, ServiceEvent> outcomes[] = {
      {"decoded", ServiceEvent::UploadDecoded},       {"malformed", ServiceEvent::UploadMalformed},
      {"empty", ServiceEvent::UploadEmpty},           {"too_large", ServiceEvent::UploadTooLarge},
      {"unreadable", ServiceEvent::UploadUnreadable},
  };
  for (const auto& [name, event] : outcomes) {
    const Label labels[] = {{"outcome", name}};
    out.sample("encore_uploads_total", labels, counts.event(event));
  }

  out.family("encore_calibration_matches_total", "counter",
             "Uploads that reproduced the calibration sequence and got the special file.");
  out.sample("encore_calibration_matches_total", {}, counts.event(ServiceEvent::CalibrationMatch));
  out.family("encore_tracks_served_total", "counter", "Uploads answered with a track from the music directory.");
  out.sample("encore_tracks_served_total", {}, counts.event(ServiceEvent::TrackChosen));
  out.family("encore_music_listings_total", "counter",
             "Listings of the music directory read for uploads: one per draw, or with ENCORE_MUSIC_WATCH=on one per "
             "loop after each change of the directory.");
  out.sample("encore_music_listings_total", {}, counts.event(ServiceEvent::MusicListingRead));
}

void writeDelivery(ExpositionText& out, const ServiceCounts& counts) {
  out.family("encore_ranges_total", "counter", "Range requests, by how they were answered.");
  const std::pair<std::string_view, ServiceEvent> kinds[] = {
      {"single", ServiceEvent::RangeSingle},
      {"multiple", ServiceEvent::RangeMultiple},
      {"not_satisfiable", ServiceEvent::RangeNotSatisfiable},
  };
  // As with the uploads, a kind that has not occurred is still written, as zero.
  for (const auto& [name, event] : kinds) {
    const Label labels[] = {{"kind", name}};
    out.sample("encore_ranges_total", labels, counts.event(event));
  }
  out.family("encore_not_modified_total", "counter", "Replies of 304 Not Modified.");
  out.sample("encore_not_modified_total", {}, counts.event(ServiceEvent::NotModified));
}

void writeConnections(ExpositionText& out, const ServiceCounts& counts) {
  out.family("encore_open_connections", "gauge", "Connections open on the service's port.");
  out.sample("encore_open_connections", {}, counts.level(ServiceLevel::OpenConnections));
  out.family("encore_idle_connections", "gauge", "Open connections with no request in progress.");
  out.sample("encore_idle_connections", {}, counts.level(ServiceLevel::IdleConnections));
  out.family("encore_requests_in_flight", "gauge", "Requests on the service's port whose handler is running.");
  out.sample("encore_requests_in_flight", {}, counts.level(ServiceLevel::RequestsInFlight));
  out.family("encore_accept_errors_total", "counter", "Failed accepts on the service's port.");
  out.sample("encore_accept_errors_total", {}, counts.event(ServiceEvent::AcceptError));
  out.family("encore_loop_moves_total", "counter", "Resting connections handed from one event loop to another.");
  out.sample("encore_loop_moves_total", {}, counts.event(ServiceEvent::LoopMove));
  out.family("encore_loop_polls_caught_total", "counter",
             "Waits for events that an event loop's polling answered, sparing it a sleep and a wake-up.");
  out.sample("encore_loop_polls_caught_total", {}, counts.event(ServiceEvent::LoopPollCaught));
  out.family("encore_head_budget_closes_total", "counter",
             "Connections closed for holding the most bytes of unfinished request heads when all of them together "
             "were over their budget.");
  out.sample("encore_head_budget_closes_total", {}, counts.event(ServiceEvent::HeadBudgetClose));
  out.family("encore_tls_handshakes_total", "counter", "TLS handshakes on the service's port, by how they ended.");
  const std::pair<std::string_view, ServiceEvent> results[] = {
      {"ok", ServiceEvent::TlsHandshakeOk},
      {"failed", ServiceEvent::TlsHandshakeFailed},
      {"timeout", ServiceEvent::TlsHandshakeTimeout},
  };
  for (const auto& [name, event] : results) {
    const Label labels[] = {{"result", name}};
    out.sample("encore_tls_handshakes_total", labels, counts.event(event));
  }
  out.family("encore_tls_resumed_total", "counter", "TLS handshakes that resumed an earlier session with a ticket.");
  out.sample("encore_tls_resumed_total", {}, counts.event(ServiceEvent::TlsResumed));
  out.family("encore_http2_streams_open", "gauge", "HTTP/2 streams open on the service's port.");
  out.sample("encore_http2_streams_open", {}, counts.level(ServiceLevel::Http2StreamsOpen));
  struct FrameCounts {
    std::string_view Name;
    std::string_view Help;
    ServiceEvent Sent;
    ServiceEvent Received;
  };
  const FrameCounts frames[] = {
      {"encore_http2_goaways_total", "HTTP/2 GOAWAY frames, by direction.", ServiceEvent::Http2GoawaySent,
       ServiceEvent::Http2GoawayReceived},
      {"encore_http2_resets_total", "HTTP/2 RST_STREAM frames, by direction.", ServiceEvent::Http2ResetSent,
       ServiceEvent::Http2ResetReceived},
  };
  for (const FrameCounts& kind : frames) {
    out.family(kind.Name, "counter", kind.Help);
    const Label sent[] = {{"direction", "sent"}};
    out.sample(kind.Name, sent, counts.event(kind.Sent));
    const Label received[] = {{"direction", "received"}};
    out.sample(kind.Name, received, counts.event(kind.Received));
  }
  out.family("encore_descriptor_shortages_total", "counter",
             "Accepts and file opens that failed for want of file descriptors.");
  out.sample("encore_descriptor_shortages_total", {}, counts.event(ServiceEvent::DescriptorShortage));
  out.family("encore_recovery_reports_total", "counter", "Failures caught and reported by the recovery stage.");
  out.sample("encore_recovery_reports_total", {}, counts.event(ServiceEvent::RecoveryReport));
}

// Value selects the sample overload, so it has to be one of the three types those take; a plain
// int would be ambiguous. The test is for presence and not for zero: a figure read as 0 is
// written, while an absent one loses its header lines as well as its sample.
template <typename Value>
void writeGauge(ExpositionText& out, std::string_view name, std::string_view type, std::string_view help,
                const std::optional<Value>& value) {
  if (!value) return;  // not read: left out rather than made up
  out.family(name, type, help);
  out.sample(name, {}, *value);
}

// The process figures under the names every scraper's dashboards know.
void writeProcess(ExpositionText& out, const ProcessStats& process) {
  // The CPU time is a counter although it goes through writeGauge, which is why the type is a
  // parameter.
  writeGauge(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             process.CpuSeconds);
  writeGauge(out, "process_open_fds", "gauge", "Number of open file descriptors.", process.OpenDescriptors);
  writeGauge(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", process.MaxDescriptors);
  writeGauge(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", process.VirtualBytes);
  writeGauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.ResidentBytes);
  writeGauge(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             process.StartTimeSeconds);
}

void writeBuild(ExpositionText& out, std::string_view version, std::string_view revision) {
  out.family("encore_build_info", "gauge", "Always 1; the labels name the build.");
  const Label labels[] = {{"version", version}, {"revision", revision}};
  // The explicit type picks an overload; a bare 1 would fit all three equally and not compile.
  out.sample("encore_build_info", labels, uint64_t{1});
}

}  // namespace

std::string renderMetricsPage(const ServiceCounts& counts, const ProcessStats& process, std::string_view version,
                              std::string_view revision, std::optional<int64_t> certificateExpiry) {
  ExpositionText out;
  writeRequests(out, counts);
  writeUploads(out, counts);
  writeDelivery(out, counts);
  writeConnections(out, counts);
  writeProcess(out, process);
  writeGauge(out, "encore_tls_certificate_expiry_seconds", "gauge",
             "When the TLS certificate served expires, in seconds since the epoch.", certificateExpiry);
  writeBuild(out, version, revision);
  return out.text();
}

}  // namespace encore
