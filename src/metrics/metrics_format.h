// The metrics upload: the packed record of the listener's recent player
// actions that the front end sends as the whole body of POST /. This file
// holds the decoded types, the decoder and the matching encoder (used by the
// upload tool and by tests).
//
// Wire format. Every integer is an unsigned 32-bit little-endian word; there
// is no magic number, no version and no padding.
//
//   offset        width  field
//   0             8      SessionID    opaque bytes, copied, never interpreted
//   8             4      ActionCount  number of records that follow
//   12            4      Checksum     see below
//   16 + 12*i     4      Type         record i (0-based, oldest first)
//   20 + 12*i     4      Value        record i
//   24 + 12*i     4      Timestamp    record i, carried, never interpreted
//
//   +--------+--------+--------+-------+-------+-----------+-------+----
//   | SessionID (8)   | Count  | Check | Type  | Value | Timestamp | ...
//   +--------+--------+--------+-------+-------+-----------+-------+----
//   0                 8        12      16      20      24          28
//
// A valid upload is exactly 16 + 12 * ActionCount bytes: nothing may follow
// the last record. Checksum = ActionCount XOR, for every record in order,
// Type XOR Value XOR (Timestamp & 0xFF). Only the low byte of a time stamp
// takes part.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace encore {

struct MetricsHeader {
  std::array<uint8_t, 8> SessionID{};
  uint32_t ActionCount = 0;
  uint32_t Checksum = 0;

  bool operator==(const MetricsHeader&) const = default;
};

struct ActionRecord {
  uint32_t Type = 0;
  uint32_t Value = 0;
  uint32_t Timestamp = 0;

  bool operator==(const ActionRecord&) const = default;
};

// A decoded upload; Actions are in upload order, so the last one is the most
// recent. The default value (zero header, no actions) stands for an upload
// that is missing or could not be decoded.
struct MetricsData {
  MetricsHeader Header;
  std::vector<ActionRecord> Actions;

  bool operator==(const MetricsData&) const = default;
};

// The check value of `count` followed by `actions`, as defined above.
uint32_t metricsChecksum(uint32_t count, const std::vector<ActionRecord>& actions);

// Why a body is not a valid upload. The service does not tell the faults
// apart (parseMetrics fails with one error for all of them); encore-upload
// --decode does, for the front-end developer whose encoder is wrong.
enum class MetricsFault {
  None,
  ShorterThanHeader,  // fewer than 16 bytes
  MissingRecords,     // shorter than 16 + 12 * ActionCount: the count is too large
  TrailingBytes,      // longer than 16 + 12 * ActionCount
  ChecksumMismatch,   // the length is right, the check value is not
};

// What the decoder saw, step by step, up to the first fault.
struct MetricsInspection {
  MetricsFault Fault = MetricsFault::None;
  // The header, unless the body is shorter than one; the actions only when
  // the length agrees with the count.
  MetricsData Data;
  uint64_t ExpectedSize = 0;      // 16 + 12 * ActionCount, once the header is read
  uint32_t ComputedChecksum = 0;  // once the actions are read
};

// The decoder itself: parseMetrics is this with every fault made one error.
MetricsInspection inspectMetrics(std::string_view data);

// Decodes a whole upload body. The record holds copies of the bytes, never a
// reference into `data`. Every rejection (shorter than 16 bytes, a length
// other than 16 + 12 * ActionCount, a check-value mismatch) fails with the
// same error, "unexpected EOF", and returns no partial record. The count is
// trusted only after the length test, so a huge count in a short body
// reserves nothing. Never logs.
Result<MetricsData> parseMetrics(std::string_view data);

// Encodes `metrics` as an upload body. The count written is the number of
// Actions and the check value is computed from them; the Header's own
// ActionCount and Checksum are ignored. parseMetrics gives back the same
// SessionID and Actions. Throws std::length_error (a bug) for more than
// 2^32 - 1 actions.
std::string encodeMetrics(const MetricsData& metrics);

}  // namespace encore
