#include <array>

#include "fuzz_entries.h"

namespace encore::fuzz {
namespace {

// The -max_len of each target: enough for several pipelined requests, a
// chunked body of many chunks, a few dozen metrics records, a long Range or
// precondition header, a small MIME database, sniffing past its 512 bytes,
// a few forwarding hops, and a ClientHello or a few requests over TLS;
// short enough that every execution stays fast.
constexpr std::array<FuzzTarget, 15> kTargets = {{
    {"connection", fuzzConnection, 16384},
    {"request_head", fuzzRequestHead, 8192},
    {"chunked_body", fuzzChunkedBody, 8192},
    {"metrics", fuzzMetrics, 2048},
    {"byte_ranges", fuzzByteRanges, 1024},
    {"http_date", fuzzHttpDate, 64},
    {"preconditions", fuzzPreconditions, 1024},
    {"globs_file", fuzzGlobsFile, 4096},
    {"types_file", fuzzTypesFile, 4096},
    {"register_extension", fuzzRegisterExtension, 256},
    {"sniff", fuzzSniff, 1024},
    {"url", fuzzUrl, 1024},
    {"access_log_path", fuzzAccessLogPath, 1024},
    {"client_address", fuzzClientAddress, 512},
    {"tls_records", fuzzTlsRecords, 8192},
}};

}  // namespace

std::span<const FuzzTarget> fuzzTargets() { return kTargets; }

const FuzzTarget* findFuzzTarget(std::string_view name) {
  for (const FuzzTarget& target : kTargets) {
    if (target.Name == name) return &target;
  }
  return nullptr;
}

}  // namespace encore::fuzz
