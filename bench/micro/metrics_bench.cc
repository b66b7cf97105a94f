// The metrics upload (metrics/metrics_format.h, metrics/calibration.h): the
// decode of every POST / body and the calibration match that picks the file.
// Uploads are built as the front end sends them: a header and the listener's
// recent actions, oldest first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"

namespace {

using encore::ActionRecord;
using encore::MetricsData;

// `count` player actions with small types and values and rising time
// stamps, the same every run. Every fifth action has type 4, which the
// calibration match skips.
std::vector<ActionRecord> playerActions(size_t count) {
  std::vector<ActionRecord> actions;
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;  // a fixed linear congruential sequence
    const uint32_t type = i % 5 == 4 ? 4 : 1 + (state >> 16) % 6;
    actions.push_back({type, (state >> 8) % 300, static_cast<uint32_t>(1'700'000'000 + 3 * i)});
  }
  return actions;
}

MetricsData upload(std::vector<ActionRecord> actions) {
  MetricsData metrics;
  metrics.Header.SessionID = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x12, 0xbb, 0x60};
  metrics.Header.ActionCount = static_cast<uint32_t>(actions.size());
  metrics.Actions = std::move(actions);
  return metrics;
}

// A body of range(0) actions.
void benchParseMetrics(benchmark::State& state) {
  const std::string body = encore::encodeMetrics(upload(playerActions(static_cast<size_t>(state.range(0)))));
  for (auto _ : state) {
    auto metrics = encore::parseMetrics(body);
    benchmark::DoNotOptimize(metrics);
  }
  if (!encore::parseMetrics(body)) state.SkipWithError("the upload did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(benchParseMetrics)->Arg(12)->Arg(50);

// 50 actions. Matching: 38 of play, then the calibration sequence.
// Not matching: 50 of play, the common case.
void benchEvaluateMetricsQuality(benchmark::State& state, bool matching) {
  std::vector<ActionRecord> actions = playerActions(matching ? 38 : 50);
  if (matching) {
    for (const ActionRecord& step : encore::computeMetricsBaseline()) actions.push_back(step);
  }
  const MetricsData metrics = upload(std::move(actions));
  for (auto _ : state) {
    bool matched = encore::evaluateMetricsQuality(metrics);
    benchmark::DoNotOptimize(matched);
  }
  if (encore::evaluateMetricsQuality(metrics) != matching) state.SkipWithError("unexpected match result");
}
BENCHMARK_CAPTURE(benchEvaluateMetricsQuality, matching, true);
BENCHMARK_CAPTURE(benchEvaluateMetricsQuality, notMatching, false);

}  // namespace
