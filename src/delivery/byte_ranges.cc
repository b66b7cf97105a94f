#include "delivery/byte_ranges.h"

#include <fmt/format.h>
#include <charconv>

#include "common/ascii.h"

namespace encore {
namespace {

// A decimal integer with an optional sign that fits in 64 bits, nothing else.
bool parseRangeNumber(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" and a lone "+" are not numbers.
    if (text.empty() || text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, 10);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Result<std::vector<ByteRange>> parseByteRanges(std::string_view value, int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return fail(std::string(kInvalidRange));
  value.remove_prefix(kPrefix.size());

  bool sawNoOverlap = false;
  while (true) {
    const auto comma = value.find(',');
    const auto element = trimLinearSpace(value.substr(0, comma));
    if (!element.empty()) {
      const auto dash = element.find('-');
      if (dash == std::string_view::npos) return fail(std::string(kInvalidRange));
      const auto firstText = trimLinearSpace(element.substr(0, dash));
      const auto lastText = trimLinearSpace(element.substr(dash + 1));

      if (firstText.empty()) {
        // Suffix form "-N": the last N bytes.
        int64_t n = 0;
        if (lastText.empty() || lastText.front() == '-' || !parseRangeNumber(lastText, n) || n < 0) {
          return fail(std::string(kInvalidRange));
        }
        if (n > size) n = size;
        if (n == 0) {
          // Selects nothing; see the header on why this is no overlap.
          sawNoOverlap = true;
        } else {
          ranges.push_back({size - n, n});
        }
      } else {
        int64_t first = 0;
        if (!parseRangeNumber(firstText, first) || first < 0) return fail(std::string(kInvalidRange));
        if (first >= size) {
          sawNoOverlap = true;
        } else if (lastText.empty()) {
          ranges.push_back({first, size - first});
        } else {
          int64_t last = 0;
          if (!parseRangeNumber(lastText, last) || last < first) return fail(std::string(kInvalidRange));
          if (last >= size) last = size - 1;
          ranges.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.empty() && sawNoOverlap) return fail(ErrorKind::NoOverlap, std::string(kRangeNoOverlap));
  return ranges;
}

std::string formatContentRange(const ByteRange& range, int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.First, range.First + range.Length - 1, size);
}

Result<std::string> newMultipartBoundary(RandomSource& random) {
  // 30 random bytes give 240 bits, far beyond any chance of the boundary
  // appearing inside the file's bytes; as hex it is always 60 characters,
  // which keeps multipartByteRangesLength independent of the draw.
  unsigned char bytes[30];
  auto filled = random.fill(bytes, sizeof bytes);
  if (!filled) return fail(filled.error());
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 0x0F]);
  }
  return boundary;
}

int64_t multipartByteRangesLength(const std::vector<ByteRange>& ranges, std::string_view contentType, int64_t size) {
  // Must follow the layout drawn in multipart_byteranges.cc byte for byte.
  constexpr int64_t kBoundary = 60;
  constexpr int64_t kFirstDelimiter = 2 + kBoundary + 2;            // "--" B CRLF
  constexpr int64_t kLaterDelimiter = 2 + kFirstDelimiter;          // CRLF "--" B CRLF
  constexpr int64_t kClosingDelimiter = 2 + 2 + kBoundary + 2 + 2;  // CRLF "--" B "--" CRLF
  constexpr int64_t kRangeLine = 15 + 2;                            // "Content-Range: " value CRLF
  constexpr int64_t kTypeLine = 14 + 2;                             // "Content-Type: " value CRLF
  constexpr int64_t kBlankLine = 2;
  const int64_t typeLength = static_cast<int64_t>(contentType.size());

  int64_t total = kClosingDelimiter;
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += i == 0 ? kFirstDelimiter : kLaterDelimiter;
    total += kRangeLine + static_cast<int64_t>(formatContentRange(ranges[i], size).size());
    total += kTypeLine + typeLength + kBlankLine + ranges[i].Length;
  }
  return total;
}

RangePlan applyByteRanges(std::string_view value, int64_t size, std::string_view contentType, RandomSource& random) {
  RangePlan plan;
  plan.SendLength = size;

  auto parsed = parseByteRanges(value, size);
  if (!parsed) {
    const Error& failure = parsed.error();
    const bool noOverlap = failure.is(ErrorKind::NoOverlap);
    // An empty file overlaps nothing, yet its whole (empty) body is still the
    // sensible answer: 200 with no bytes rather than a 416.
    if (noOverlap && size == 0) return plan;
    plan.PlanKind = RangePlan::Kind::Refused;
    plan.Status = 416;
    plan.RefusalText = failure.Message;
    plan.SendLength = 0;
    if (noOverlap) plan.ContentRange = fmt::format("bytes */{}", size);
    return plan;
  }

  auto& ranges = *parsed;
  // Ranges adding up to more than the file cost more than the file itself;
  // send the file once instead. Compared without overflow, as the number of
  // ranges is otherwise unlimited.
  int64_t sum = 0;
  for (const auto& range : ranges) {
    if (range.Length > size - sum) return plan;
    sum += range.Length;
  }
  if (ranges.empty()) return plan;

  if (ranges.size() == 1) {
    plan.PlanKind = RangePlan::Kind::Single;
    plan.Status = 206;
    plan.ContentRange = formatContentRange(ranges.front(), size);
    plan.SendLength = ranges.front().Length;
    plan.Ranges = std::move(ranges);
    return plan;
  }

  auto boundary = newMultipartBoundary(random);
  if (!boundary) {
    plan.PlanKind = RangePlan::Kind::Refused;
    plan.Status = 500;
    plan.RefusalText = "500 Internal Server Error";
    plan.SendLength = 0;
    return plan;
  }
  plan.PlanKind = RangePlan::Kind::Multipart;
  plan.Status = 206;
  plan.Boundary = std::move(*boundary);
  plan.ContentType = "multipart/byteranges; boundary=" + plan.Boundary;
  plan.SendLength = multipartByteRangesLength(ranges, contentType, size);
  plan.Ranges = std::move(ranges);
  return plan;
}

}  // namespace encore
