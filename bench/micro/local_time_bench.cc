// Local wall-clock text (common/local_time.h), shared by the access log, the
// application log and the recovery reports, on its own: the conversion from
// the system clock to the local time zone is the costly part of a log line.
// The zone is the host's (TZ or /etc/localtime).
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/local_time.h"

namespace {

using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 15h + 4min + 5s;

// Many times within one second, each with a different fraction: each is
// converted afresh (a loop makes its access-log time stamp once a second,
// with SecondText, so that its lines are spared this).
void benchFormatLocalDateTimeSameSecond(benchmark::State& state) {
  auto when = kStart;
  for (auto _ : state) {
    when += 1ns;
    std::string text = encore::formatLocalDateTime(when, "/", " - ");
    benchmark::DoNotOptimize(text);
    if (when - kStart > 900ms) when = kStart;
  }
}
BENCHMARK(benchFormatLocalDateTimeSameSecond);

// Each time one second after the one before.
void benchFormatLocalDateTimeNewSecond(benchmark::State& state) {
  auto when = kStart;
  for (auto _ : state) {
    when += 1s;
    std::string text = encore::formatLocalDateTime(when, "/", " - ");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(benchFormatLocalDateTimeNewSecond);

}  // namespace
