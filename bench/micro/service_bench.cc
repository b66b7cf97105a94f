// The whole path of a request inside the process: the production router
// with its five global stages and the health route, behind the connection
// engine, over an in-memory stream. The access log's two lines per request
// go to /dev/null, as they do under the load benchmark, so the figure is
// the user-space cost of a request plus those two writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "bench/micro/replay_stream.h"
#include "server/http1/connection.h"
#include "service/service.h"

namespace {

using namespace encore;

using bench::ReplayStream;

// Standard output points at /dev/null while it lives.
class SilencedStandardOutput {
 public:
  SilencedStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~SilencedStandardOutput() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void benchHealthThroughRouter(benchmark::State& state) {
  constexpr int kRequests = 64;
  std::string input;
  for (int i = 0; i < kRequests; ++i) input.append("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
  auto router = buildRouter();
  if (!router) {
    state.SkipWithError(router.error().Message.c_str());
    return;
  }
  SilencedStandardOutput silenced;
  for (auto _ : state) {
    ReplayStream stream(input);
    serveConnection(stream, **router);
    benchmark::DoNotOptimize(stream.written());
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(benchHealthThroughRouter);

}  // namespace
