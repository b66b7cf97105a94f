// What counting costs a request: the router's two clock readings and
// countRequest, and a single event, against a request's whole CPU time of
// some 15 microseconds under the load benchmark.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/service_counters.h"

namespace {

using namespace encore;

void benchCountRequest(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto took = std::chrono::steady_clock::now() - start;
    countRequest(RouteKind::Health, 200, 58, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  }
}
BENCHMARK(benchCountRequest);

void benchCountEvent(benchmark::State& state) {
  for (auto _ : state) countEvent(ServiceEvent::UploadDecoded);
}
BENCHMARK(benchCountEvent);

void benchReadServiceCounts(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readServiceCounts());
}
BENCHMARK(benchReadServiceCounts);

}  // namespace
