// HTTP dates (server/http/http_date.h): the Date and Last-Modified values
// every reply writes, and the parse of If-Modified-Since and friends in each
// form a request may use. The parser tries the forms in order, so the later
// forms also pay for the failed attempts before them.
#include <benchmark/benchmark.h>

#include <string_view>

#include "server/http/http_date.h"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kSeconds = 784111777;

void benchFormatHttpDate(benchmark::State& state) {
  std::time_t seconds = kSeconds;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seconds);
    std::string text = encore::formatHttpDate(seconds);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(benchFormatHttpDate);

void benchParseHttpDate(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    auto seconds = encore::parseHttpDate(text);
    benchmark::DoNotOptimize(seconds);
  }
  const auto parsed = encore::parseHttpDate(text);
  if (!parsed || *parsed != kSeconds) state.SkipWithError("the date did not parse");
}
BENCHMARK_CAPTURE(benchParseHttpDate, imfFixdate, "Sun, 06 Nov 1994 08:49:37 GMT");
BENCHMARK_CAPTURE(benchParseHttpDate, rfc850, "Sunday, 06-Nov-94 08:49:37 GMT");
BENCHMARK_CAPTURE(benchParseHttpDate, asctime, "Sun Nov  6 08:49:37 1994");

}  // namespace
