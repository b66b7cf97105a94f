// The metrics upload decoder. The input is an upload body.
//
// Properties: a body that decodes encodes back to the same bytes. Random
// bytes rarely carry a right check value, so every input of a valid length
// is also decoded once more with its count and check value repaired; that
// body must decode, and encode back to itself too.
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "metrics/metrics_format.h"

namespace encore::fuzz {
namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordSize = 12;

uint32_t readWord(std::string_view data, size_t offset) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
  return word;
}

void writeWord(std::string& data, size_t offset, uint32_t word) {
  for (size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
}

// `data` with its count and check value made right for its length.
std::string repaired(std::string_view data) {
  std::string body(data);
  const auto count = static_cast<uint32_t>((body.size() - kHeaderSize) / kRecordSize);
  uint32_t check = count;
  for (size_t offset = kHeaderSize; offset < body.size(); offset += kRecordSize) {
    check ^= readWord(body, offset) ^ readWord(body, offset + 4) ^ (readWord(body, offset + 8) & 0xFF);
  }
  writeWord(body, 8, count);
  writeWord(body, 12, check);
  return body;
}

void checkRoundTrip(std::string_view body) {
  auto parsed = parseMetrics(body);
  if (!parsed) {
    fuzzRequire(parsed.error().Message == "unexpected EOF", "a rejection with an unexpected text");
    return;
  }
  fuzzRequire(parsed->Actions.size() == parsed->Header.ActionCount, "the count does not match the records");
  fuzzRequire(encodeMetrics(*parsed) == body, "a decoded upload encodes to other bytes");
}

}  // namespace

void fuzzMetrics(std::string_view data) {
  checkRoundTrip(data);
  if (data.size() >= kHeaderSize && (data.size() - kHeaderSize) % kRecordSize == 0) {
    const std::string body = repaired(data);
    fuzzRequire(parseMetrics(body).has_value(), "a well-formed upload does not decode");
    checkRoundTrip(body);
  }
}

}  // namespace encore::fuzz
