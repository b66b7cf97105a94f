// The exposition text byte for byte: escaping, value forms, and the metrics
// page's histogram (cumulative buckets ending in +Inf, then _sum and _count)
// and its labelled families.
#include "admin/exposition.h"

#include <gtest/gtest.h>

#include <limits>

#include "admin/metrics_page.h"
#include "support/text_lines.h"

namespace encore {
namespace {

// Pins the two escaping rules side by side: help text escapes backslash and line feed, while label
// values escape the double quote as well.
TEST(ExpositionTest, FamiliesSamplesAndEscaping) {
  ExpositionText out;
  out.family("x_total", "counter", "Help with a back\\slash and a\nline feed; \"quotes\" stay.");
  // The second label holds all three characters that need escaping in a value; the first shows
  // that ordinary text passes unchanged.
  const Label labels[] = {{"a", "plain"}, {"b", "q\"uote back\\slash new\nline"}};
  // The braces fix the argument's type, so the unsigned and the signed form of sample are each
  // exercised.
  out.sample("x_total", labels, uint64_t{7});
  // An empty label list leaves out the braces altogether: "x_total -3", not "x_total{} -3".
  out.sample("x_total", {}, int64_t{-3});
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with a back\\\\slash and a\\nline feed; \"quotes\" stay.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"plain\",b=\"q\\\"uote back\\\\slash new\\nline\"} 7\n"
            "x_total -3\n");
}

// Values print in a short form without padding: 1 has no decimal point, 1.5e-07 keeps its
// exponent, and a time in seconds such as 1712345678.25 keeps its fraction and stays out of
// exponent form. Infinities and NaN have the spellings of the exposition format.
TEST(ExpositionTest, ValueForms) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {0, "0"},
      {0.00025, "0.00025"},
      {1, "1"},
      {1.5e-07, "1.5e-07"},
      {1712345678.25, "1712345678.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // The expected text doubles as the failure message, which tells the rows of the loop apart.
  for (const auto& c : kCases) EXPECT_EQ(formatSampleValue(c.value), c.text) << c.text;
}

using testing_support::linesStartingWith;

// The counts go in per bucket and come out as running totals. With 2 in the first slot and 1 in
// the fourth, the page shows 2, 2, 2, then 3 up to the 5-second bound, and 4 at +Inf.
TEST(MetricsPageTest, HistogramBucketsAreCumulativeAndEndInInfinity) {
  ServiceCounts counts;
  // A reference, so that the assignments below fill in the counts passed to the renderer.
  auto& health = counts.Routes[static_cast<size_t>(RouteKind::Health)];
  health.Buckets[0] = 2;  // <= 0.0001 s
  health.Buckets[3] = 1;  // <= 0.001 s
  // The two filled buckets add up to 3; the fourth request is known only from this total, which is
  // where +Inf gets its 4.
  health.Requests = 4;    // one more took longer than the last bound
  // Kept in nanoseconds and printed in seconds, 7.5 in the sum below.
  health.DurationNanoseconds = 7'500'000'000;
  // The status slots start at kFirstCountedStatus, so a code is turned into an index by
  // subtracting it.
  health.ByStatus[200 - kFirstCountedStatus] = 3;
  // The last slot gathers the rest, and the page labels it "other" in place of a number.
  health.ByStatus[kStatusSlots - 1] = 1;  // a status outside 100..599

  // The empty braces stand for process figures of which none was read; the last check of this test
  // depends on that.
  const std::string page = renderMetricsPage(counts, {}, "1.2.3", "v0.9.0-3-ga1b2c3d-dirty");
  // Buckets without requests of their own are still printed, since each line carries the total so
  // far. The le bounds are part of the expected text, so changing the bucket bounds means changing
  // these lines.
  EXPECT_EQ(linesStartingWith(page, "encore_request_duration_seconds_bucket{route=\"health\""),
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.0001\"} 2\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.00025\"} 2\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.0005\"} 2\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.001\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.0025\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.005\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.01\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.025\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.05\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.1\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.25\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"0.5\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"1\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"5\"} 3\n"
            "encore_request_duration_seconds_bucket{route=\"health\",le=\"+Inf\"} 4\n");
  EXPECT_EQ(linesStartingWith(page, "encore_request_duration_seconds_sum{route=\"health\""),
            "encore_request_duration_seconds_sum{route=\"health\"} 7.5\n");
  // Equals the +Inf bucket, as a histogram requires.
  EXPECT_EQ(linesStartingWith(page, "encore_request_duration_seconds_count{route=\"health\""),
            "encore_request_duration_seconds_count{route=\"health\"} 4\n");
  // Only the codes that occurred have a series.
  EXPECT_EQ(linesStartingWith(page, "encore_requests_total"),
            "encore_requests_total{route=\"health\",code=\"200\"} 3\n"
            "encore_requests_total{route=\"health\",code=\"other\"} 1\n");
  // The value is a constant 1; the information is in the labels.
  EXPECT_EQ(linesStartingWith(page, "encore_build_info"),
            "encore_build_info{version=\"1.2.3\",revision=\"v0.9.0-3-ga1b2c3d-dirty\"} 1\n");
  // Process figures that could not be read are left out, not made up.
  EXPECT_EQ(page.find("process_"), std::string::npos);
}

TEST(MetricsPageTest, TlsHandshakesShowByResultAndResumedApart) {
  ServiceCounts counts;
  counts.Events[static_cast<size_t>(ServiceEvent::TlsHandshakeOk)] = 5;
  counts.Events[static_cast<size_t>(ServiceEvent::TlsHandshakeFailed)] = 3;
  counts.Events[static_cast<size_t>(ServiceEvent::TlsHandshakeTimeout)] = 2;
  counts.Events[static_cast<size_t>(ServiceEvent::TlsResumed)] = 1;
  const std::string page = renderMetricsPage(counts, {}, "1.2.3", "unknown");
  EXPECT_EQ(linesStartingWith(page, "encore_tls_handshakes_total"),
            "encore_tls_handshakes_total{result=\"ok\"} 5\n"
            "encore_tls_handshakes_total{result=\"failed\"} 3\n"
            "encore_tls_handshakes_total{result=\"timeout\"} 2\n");
  EXPECT_EQ(linesStartingWith(page, "encore_tls_resumed_total"), "encore_tls_resumed_total 1\n");
  EXPECT_NE(page.find("# TYPE encore_tls_handshakes_total counter\n"), std::string::npos);
}

// Checks the whole block of process metrics as one text, so the order of the families is pinned
// along with names, types and help.
TEST(MetricsPageTest, ProcessFiguresCarryTheUsualNames) {
  // Each figure has a different value, so that two swapped fields would show.
  const ProcessStats process = {.StartTimeSeconds = 1700000002.5,
                                .CpuSeconds = 0.11,
                                .ResidentBytes = 4096,
                                .VirtualBytes = 8192,
                                .OpenDescriptors = 7,
                                .MaxDescriptors = 1024};
  // No requests are counted here, as this test looks at the process block alone.
  const std::string page = renderMetricsPage({}, process, "1.2.3", "unknown");
  const size_t start = page.find("# HELP process_");
  // Without this stop, a missing block would hand npos to substr below, which throws.
  ASSERT_NE(start, std::string::npos);
  // Cuts from the first process family up to the build information, so the test also relies on the
  // build information coming after the block.
  EXPECT_EQ(page.substr(start, page.find("# HELP encore_build_info") - start),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 0.11\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 8192\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 4096\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700000002.5\n");
  // The standard names carry no service prefix, which lets common dashboards find them; a prefixed
  // copy beside them would fail here.
  EXPECT_EQ(page.find("encore_process_"), std::string::npos);
}

// The certificate's expiry shows only with TLS on.
TEST(MetricsPageTest, TheCertificatesExpiryShowsWithTlsOnly) {
  EXPECT_EQ(renderMetricsPage({}, {}, "1.2.3", "unknown").find("encore_tls_certificate_expiry_seconds"),
            std::string::npos);
  const std::string page = renderMetricsPage({}, {}, "1.2.3", "unknown", 1767225600);
  EXPECT_NE(page.find("# HELP encore_tls_certificate_expiry_seconds When the TLS certificate served expires, in "
                      "seconds since the epoch.\n"
                      "# TYPE encore_tls_certificate_expiry_seconds gauge\n"
                      "encore_tls_certificate_expiry_seconds 1767225600\n"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace encore
