/*
 * Converts between the packed bytes of an upload and MetricsData, in both directions.
 * inspectMetrics does the decoding and returns at the first fault with whatever it has filled in
 * so far; parseMetrics wraps it and keeps only the record or a single error. encodeMetrics writes
 * the same layout, and both directions use metricsChecksum, so a change to the field order must be
 * made in the reading and the writing code together.
 */
#include "metrics/metrics_format.h"

#include <stdexcept>
#include <utility>

namespace encore {
namespace {

constexpr size_t kHeaderSize = 16;  // SessionID (8) + ActionCount (4) + Checksum (4)
constexpr size_t kRecordSize = 12;  // Type, Value, Timestamp: 4 bytes each

// Builds the word from single bytes, so host byte order and alignment do not matter: 01 02 00 00
// gives 0x0201, or 513. The inner cast to uint8_t keeps a char of 0x80 or above from
// sign-extending over the higher bytes. Callers guarantee that four bytes exist at offset.
uint32_t readWord(std::string_view data, size_t offset) {
  return static_cast<uint32_t>(static_cast<uint8_t>(data[offset])) |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 3])) << 24;
}

void appendWord(std::string& out, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((word >> shift) & 0xFF));
}

Unexpected decodeError() { return fail("unexpected EOF"); }

}  // namespace

// For a count of 1 and the record {2, 5, 0x1FF}: 1 ^ 2 = 3, 3 ^ 5 = 6, 6 ^ 0xFF = 0xF9.
uint32_t metricsChecksum(uint32_t count, const std::vector<ActionRecord>& actions) {
  uint32_t sum = count;
  for (const ActionRecord& action : actions) {
    sum ^= action.Type;
    sum ^= action.Value;
    sum ^= action.Timestamp & 0xFF;  // only the low byte of a time stamp counts
  }
  return sum;
}

MetricsInspection inspectMetrics(std::string_view data) {
  MetricsInspection inspection;
  if (data.size() < kHeaderSize) {
    inspection.Fault = MetricsFault::ShorterThanHeader;
    return inspection;
  }

  MetricsData& metrics = inspection.Data;
  for (size_t i = 0; i < metrics.Header.SessionID.size(); ++i) {
    metrics.Header.SessionID[i] = static_cast<uint8_t>(data[i]);
  }
  metrics.Header.ActionCount = readWord(data, 8);
  metrics.Header.Checksum = readWord(data, 12);

  // 64-bit arithmetic: 16 + 12 * 0xFFFFFFFF does not fit in 32 bits. The
  // count is not trusted before this test, so nothing is reserved for it.
  inspection.ExpectedSize = kHeaderSize + uint64_t{kRecordSize} * metrics.Header.ActionCount;
  // A count of 2 expects 16 + 24 = 40 bytes, so 39 is MissingRecords and 41 is TrailingBytes. Only
  // an exact match lets the loop below read whole records up to the end.
  if (data.size() != inspection.ExpectedSize) {
    inspection.Fault =
        data.size() < inspection.ExpectedSize ? MetricsFault::MissingRecords : MetricsFault::TrailingBytes;
    return inspection;
  }

  metrics.Actions.reserve(metrics.Header.ActionCount);
  for (size_t offset = kHeaderSize; offset < data.size(); offset += kRecordSize) {
    metrics.Actions.push_back({readWord(data, offset), readWord(data, offset + 4), readWord(data, offset + 8)});
  }

  inspection.ComputedChecksum = metricsChecksum(metrics.Header.ActionCount, metrics.Actions);
  if (inspection.ComputedChecksum != metrics.Header.Checksum) inspection.Fault = MetricsFault::ChecksumMismatch;
  return inspection;
}

Result<MetricsData> parseMetrics(std::string_view data) {
  MetricsInspection inspection = inspectMetrics(data);
  if (inspection.Fault != MetricsFault::None) return decodeError();
  return std::move(inspection.Data);
}

std::string encodeMetrics(const MetricsData& metrics) {
  if (metrics.Actions.size() > UINT32_MAX) throw std::length_error("encodeMetrics: too many actions");
  const auto count = static_cast<uint32_t>(metrics.Actions.size());

  std::string out;
  out.reserve(kHeaderSize + kRecordSize * metrics.Actions.size());
  for (uint8_t byte : metrics.Header.SessionID) out.push_back(static_cast<char>(byte));
  appendWord(out, count);
  appendWord(out, metricsChecksum(count, metrics.Actions));
  for (const ActionRecord& action : metrics.Actions) {
    appendWord(out, action.Type);
    appendWord(out, action.Value);
    appendWord(out, action.Timestamp);
  }
  return out;
}

}  // namespace encore
