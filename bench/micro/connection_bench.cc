// The connection engine's hot path: parsing a request head, applying the head
// rules, planning the reply's framing, and a whole keep-alive exchange
// (parse, rules, handler, head writing) over an in-memory stream, with the
// heads a load generator and a browser send.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <string_view>

#include "bench/micro/replay_stream.h"
#include "server/http1/connection.h"
#include "server/http1/head_parser.h"
#include "server/http1/head_rules.h"
#include "server/http1/reply_framing.h"

namespace {

using namespace encore;

constexpr std::string_view kLoadHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
constexpr std::string_view kBrowserHead =
    "POST / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: keep-alive\r\nContent-Length: 200\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36\r\nContent-Type: application/octet-stream\r\n"
    "X-Metrics-Size: 200\r\nAccept: */*\r\nOrigin: http://localhost:3000\r\nSec-Fetch-Site: same-site\r\n"
    "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: http://localhost:3000/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-GB,en;q=0.9\r\n\r\n";

void benchParseRequestHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    Request request;
    HeadParse parse = parseRequestHead(head, request);
    benchmark::DoNotOptimize(parse);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK_CAPTURE(benchParseRequestHead, load, kLoadHead);
BENCHMARK_CAPTURE(benchParseRequestHead, browser, kBrowserHead);

void benchParseAndClassify(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    Request request;
    HeadParse parse = parseRequestHead(head, request);
    HeadInfo info;
    auto failure = classifyRequestHead(request, parse, info);
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK_CAPTURE(benchParseAndClassify, load, kLoadHead);
BENCHMARK_CAPTURE(benchParseAndClassify, browser, kBrowserHead);

// A head of 100,000 short fields (600 KB to 1 MB, within the head limit),
// as a client that wants to hold a loop busy sends it: distinct names, and
// the same name over and over.
std::string manyFieldsHead(bool sameName) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100000; ++i) {
    if (sameName) {
      head += "X: y\r\n";
      continue;
    }
    // Names in base 36 keep the head under the limit (about 1 MB).
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, i, 36).ptr;
    head += "X";
    head.append(digits, end);
    head += ": y\r\n";
  }
  return head + "\r\n";
}

void benchParseAndClassifyManyFields(benchmark::State& state, bool sameName) {
  benchParseAndClassify(state, manyFieldsHead(sameName));
}
BENCHMARK_CAPTURE(benchParseAndClassifyManyFields, distinctNames, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(benchParseAndClassifyManyFields, sameName, true)->Unit(benchmark::kMillisecond);

void benchPlanReplyFraming(benchmark::State& state) {
  ReplyFacts facts;
  facts.HandlerDone = true;
  facts.BufferedBody = 58;
  facts.HasContentType = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(facts);
    ReplyFraming plan = planReplyFraming(facts, UnreadBody::Settled);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(benchPlanReplyFraming);

using bench::ReplayStream;

class HealthLikeHandler : public RequestHandler {
 public:
  void serve(Request&, ResponseSink& reply) override {
    reply.headers().set("Content-Type", "application/json; charset=utf-8");
    reply.writeHeader(200);
    (void)reply.write(R"({"message":"Backend API service is running","status":"ok"})");
  }
};

// A keep-alive connection carrying 64 requests, as a load generator sends
// them: the time per request covers parsing, rules, the handler's reply,
// framing and head writing.
void benchKeepAliveExchange(benchmark::State& state) {
  constexpr int kRequests = 64;
  std::string input;
  for (int i = 0; i < kRequests; ++i) input.append(kLoadHead);
  HealthLikeHandler handler;
  for (auto _ : state) {
    ReplayStream stream(input);
    serveConnection(stream, handler);
    benchmark::DoNotOptimize(stream.written());
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(benchKeepAliveExchange);

}  // namespace
