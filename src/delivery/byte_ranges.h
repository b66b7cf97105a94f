// Range requests: the Range header parsed against a file size, and the plan
// for the reply (whole file, one range, a multipart/byteranges body, or a
// refusal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/random_source.h"
#include "common/result.h"

namespace encore {

struct ByteRange {
  int64_t First = 0;
  int64_t Length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Interface sketch; the delivery work fills in the details (see the brief).
struct RangePlan {
  enum class Kind { Whole, Single, Multipart, Refused };
  Kind PlanKind = Kind::Whole;
  std::vector<ByteRange> Ranges;
  int RefusalStatus = 416;   // 416, or 500 when no boundary could be drawn
  std::string RefusalText;   // body text of a refusal
  std::string ContentRange;  // Single: the range; Refused: "bytes */size" or ""
  std::string ContentType;   // Multipart: "multipart/byteranges; boundary=..."
  std::string Boundary;      // Multipart only
  int64_t SendLength = 0;    // bytes of the reply body
};

}  // namespace encore
