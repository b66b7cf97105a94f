// Access-log line formatting: the text that every request writes to standard
// output once its chain returns (server/pipeline/access_log_line.h). The
// line's cost is mostly the local time and the latency text; the client,
// method and path columns are copied from the thread's last line when they
// match it, and quoted afresh when they do not.
#include <benchmark/benchmark.h>

#include <chrono>

#include "server/pipeline/access_log_line.h"

namespace {

using namespace std::chrono_literals;

// A health check from the local host, as in the line drawn in the header.
encore::AccessLogEntry healthEntry() {
  encore::AccessLogEntry entry;
  entry.Time = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 15h + 4min + 5s + 250ms;
  entry.Status = 200;
  entry.Latency = 1234567;
  entry.ClientAddress = "127.0.0.1";
  entry.Method = "GET";
  entry.Path = "/health";
  return entry;
}

// Every line in the same second, as on a busy server.
void benchFormatAccessLine(benchmark::State& state, bool colour) {
  const encore::AccessLogEntry entry = healthEntry();
  for (auto _ : state) {
    std::string line = encore::formatAccessLine(entry, colour);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK_CAPTURE(benchFormatAccessLine, sameSecond, false);
BENCHMARK_CAPTURE(benchFormatAccessLine, sameSecondColour, true);

// Every line one second after the one before: the local time is worked out
// afresh for each line, as on a quiet server.
void benchFormatAccessLineNewSecond(benchmark::State& state) {
  encore::AccessLogEntry entry = healthEntry();
  for (auto _ : state) {
    entry.Time += 1s;
    std::string line = encore::formatAccessLine(entry, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(benchFormatAccessLineNewSecond);

// Every line for another path than the one before, as when two clients'
// requests take turns: the columns after the latency are written afresh.
void benchFormatAccessLineOtherPath(benchmark::State& state) {
  encore::AccessLogEntry first = healthEntry();
  encore::AccessLogEntry second = healthEntry();
  second.Path = "/health/";
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    std::string line = encore::formatAccessLine(odd ? first : second, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(benchFormatAccessLineOtherPath);

}  // namespace
