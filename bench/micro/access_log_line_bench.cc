// Access-log line formatting: the text that every request writes to standard
// output once its chain returns (server/pipeline/access_log_line.h), into
// the loop's line buffer, with the time stamp's text made once per second
// by the loop. The line's cost is mostly the latency text and the quoted
// path, and the local time once a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/round_clock.h"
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
void benchAppendAccessLine(benchmark::State& state, bool colour) {
  const encore::AccessLogEntry entry = healthEntry();
  encore::SecondText timeText;
  std::string line;
  for (auto _ : state) {
    line.clear();
    encore::appendAccessLine(line, entry, colour, timeText);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK_CAPTURE(benchAppendAccessLine, sameSecond, false);
BENCHMARK_CAPTURE(benchAppendAccessLine, sameSecondColour, true);

// Every line one second after the one before: the local time is worked out
// afresh for each line, as on a quiet server.
void benchAppendAccessLineNewSecond(benchmark::State& state) {
  encore::AccessLogEntry entry = healthEntry();
  encore::SecondText timeText;
  std::string line;
  for (auto _ : state) {
    entry.Time += 1s;
    line.clear();
    encore::appendAccessLine(line, entry, false, timeText);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(benchAppendAccessLineNewSecond);

// A line of its own, as a request served outside any loop formats it.
void benchFormatAccessLine(benchmark::State& state) {
  const encore::AccessLogEntry entry = healthEntry();
  for (auto _ : state) {
    std::string line = encore::formatAccessLine(entry, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(benchFormatAccessLine);

}  // namespace
