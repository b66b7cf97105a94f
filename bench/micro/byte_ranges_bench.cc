// Range headers parsed against a file (delivery/byte_ranges.h): what a media
// player sends when it seeks in a track. The file is a 4.8 MB track.
#include <benchmark/benchmark.h>

#include <string_view>

#include "delivery/byte_ranges.h"

namespace {

constexpr int64_t kTrackSize = 4'800'000;

void benchParseByteRanges(benchmark::State& state, std::string_view header, size_t wantRanges) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(header);
    auto ranges = encore::parseByteRanges(header, kTrackSize);
    benchmark::DoNotOptimize(ranges);
  }
  auto ranges = encore::parseByteRanges(header, kTrackSize);
  if (!ranges || ranges->size() != wantRanges) state.SkipWithError("unexpected parse");
}
BENCHMARK_CAPTURE(benchParseByteRanges, single, "bytes=1048576-", 1);
BENCHMARK_CAPTURE(benchParseByteRanges, suffix, "bytes=-128", 1);
BENCHMARK_CAPTURE(benchParseByteRanges, several, "bytes=0-1023, 4096-8191, 1048576-1049599, -128", 4);

}  // namespace
