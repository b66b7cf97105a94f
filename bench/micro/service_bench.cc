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

#include "server/listener/connection.h"
#include "service/service.h"

namespace {

using namespace encore;

class ReplayStream : public ByteStream {
 public:
  explicit ReplayStream(const std::string& input) : input_(input) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, input_.size() - offset_);
    input_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  Result<void> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::string peerAddress() const override { return "127.0.0.1:40000"; }
  size_t written() const { return written_; }

 private:
  const std::string& input_;
  size_t offset_ = 0;
  size_t written_ = 0;
};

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
