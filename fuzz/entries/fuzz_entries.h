// The fuzz entry functions: one per parser that reads outside input. Each
// takes one input as libFuzzer hands it over, runs the parser, and checks the
// properties that must hold for every input (through fuzzRequire, see
// fuzz_check.h). The same functions serve the libFuzzer binaries of the fuzz
// build and the corpus replay test of the normal build, so every seed and
// every crash kept in fuzz/corpus/ is checked on every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace encore::fuzz {

using FuzzEntry = void (*)(std::string_view data);

struct FuzzTarget {
  std::string_view Name;  // also the folder of its seeds: fuzz/corpus/<Name>/
  FuzzEntry Entry;
  size_t MaxLength;  // the -max_len libFuzzer uses unless told otherwise
};

// Every target, in a fixed order.
std::span<const FuzzTarget> fuzzTargets();

// The target called `name`, or nullptr.
const FuzzTarget* findFuzzTarget(std::string_view name);

void fuzzConnection(std::string_view data);
void fuzzRequestHead(std::string_view data);
void fuzzChunkedBody(std::string_view data);
void fuzzMetrics(std::string_view data);
void fuzzByteRanges(std::string_view data);
void fuzzHttpDate(std::string_view data);
void fuzzPreconditions(std::string_view data);
void fuzzGlobsFile(std::string_view data);
void fuzzTypesFile(std::string_view data);
void fuzzRegisterExtension(std::string_view data);
void fuzzSniff(std::string_view data);
void fuzzUrl(std::string_view data);
void fuzzAccessLogPath(std::string_view data);
void fuzzClientAddress(std::string_view data);
void fuzzTlsRecords(std::string_view data);

}  // namespace encore::fuzz
