// Range requests: the Range header parsed against a file's size, and the plan
// for the reply: the whole file, one range, several ranges in a
// multipart/byteranges body, or a refusal.
//
// Ranges are kept in the order in which the header names them; they are
// neither sorted nor merged, and an overlapping or repeated range stays. The
// only limit on a list is that its lengths may not add up to more than the
// file's size: past that, the whole file is sent instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/random_source.h"
#include "common/result.h"

namespace encore {

// One range to send: 0 <= First <= size and Length >= 1 for every range that
// parseByteRanges returns.
struct ByteRange {
  int64_t First = 0;
  int64_t Length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The two parse failures, as the texts that a refusal sends.
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kRangeNoOverlap = "invalid range: failed to overlap";

// Parses a Range header value against a file of `size` bytes.
// Returns the ranges in header order; an empty value, or "bytes=" with no
// element, gives an empty list (no range request). Fails with kInvalidRange
// when the value does not begin with "bytes=" or any element is malformed,
// and with kRangeNoOverlap when elements were given but none overlaps the
// file. A suffix element that selects nothing (bytes=-0, or any suffix on an
// empty file) counts as not overlapping: a range of length 0 has no valid
// Content-Range ("bytes 100-99/100" is malformed).
Result<std::vector<ByteRange>> parseByteRanges(std::string_view value, int64_t size);

// "bytes " + first + "-" + last + "/" + size, all in decimal.
std::string formatContentRange(const ByteRange& range, int64_t size);

// What the file responder sends for a request.
struct RangePlan {
  enum class Kind { Whole, Single, Multipart, Refused };
  Kind PlanKind = Kind::Whole;
  // 200 for Whole, 206 for Single and Multipart; 416 for a refused range, or
  // 500 when no multipart boundary could be drawn.
  int Status = 200;
  // Single: the one range; Multipart: two or more, in header order.
  std::vector<ByteRange> Ranges;
  // Single: formatContentRange of the range. Refused: "bytes */" + size for
  // kRangeNoOverlap, else "" (no header).
  std::string ContentRange;
  // Multipart: "multipart/byteranges; boundary=" + Boundary, which replaces
  // the file's type on the reply.
  std::string ContentType;
  std::string Boundary;  // Multipart only; 60 lower-case hex digits
  // Refused: the reply text, without its line feed.
  std::string RefusalText;
  // Bytes of the reply body: the size (Whole), the range's length (Single),
  // multipartByteRangesLength (Multipart); 0 when refused.
  int64_t SendLength = 0;
};

// The plan for a Range header `value` on a file of `size` bytes whose media
// type is `contentType` (used only inside multipart bodies). Never fails: a
// bad header becomes a Refused plan (416, text kInvalidRange or
// kRangeNoOverlap), and a random source that fails while the boundary is
// drawn gives a Refused plan with status 500 and "500 Internal Server Error",
// so no reply ever goes out with a boundary that is not random.
//   - empty value, empty list, or ranges adding up to more than `size`: Whole;
//   - kRangeNoOverlap on an empty file: Whole (an empty 200, not a 416);
//   - one range: Single. The caller sends from Ranges[0].First (it positions
//     the file itself and refuses with its own failure text if that fails);
//   - two or more: Multipart, body from writeMultipartByteRanges.
RangePlan applyByteRanges(std::string_view value, int64_t size, std::string_view contentType,
                          RandomSource& random = systemRandom());

// A multipart boundary: 30 bytes of `random` as 60 lower-case hex digits.
// Fails with the random source's error.
Result<std::string> newMultipartBoundary(RandomSource& random);

// The exact length of the body that writeMultipartByteRanges writes for these
// arguments with any 60-character boundary, computed without producing it.
int64_t multipartByteRangesLength(const std::vector<ByteRange>& ranges, std::string_view contentType, int64_t size);

}  // namespace encore
