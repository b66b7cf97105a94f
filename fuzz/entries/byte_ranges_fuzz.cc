// Range requests: parseByteRanges, applyByteRanges, multipartByteRangesLength
// and writeMultipartByteRanges. The input is the file size in decimal on the
// first line (up to 2^62; without digits it is 1000), and the Range header
// value after it, the rest of the input.
//
// Properties: every parsed range lies inside the file and is not empty; the
// plan matches the ranges (one range is Single with its Content-Range, two or
// more adding up to at most the file are Multipart, a refusal carries one of
// the two refusal texts); and for files of up to 64 KiB the multipart body is
// written from a real file and must be exactly multipartByteRangesLength
// bytes, laid out part by part with the file's bytes in each part.
#include <string>
#include <vector>

#include "delivery/byte_ranges.h"
#include "delivery/multipart_byteranges.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "server/pipeline/reply_writer.h"
#include "support/recording_sink.h"

namespace encore::fuzz {
namespace {

using testing_support::RecordingSink;

// File sizes stay below 2^62: no file system holds more, and header bytes
// added to such a size still fit in 64 bits.
constexpr int64_t kMaxFileSize = int64_t{1} << 62;
// Multipart bodies are written for files up to this size.
constexpr int64_t kMaxWrittenFile = 64 * 1024;
constexpr std::string_view kContentType = "audio/mpeg";

class FixedRandom : public RandomSource {
 public:
  Result<void> fill(void* buffer, size_t size) override {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(0x5A + 31 * i);
    return {};
  }
};

char fileByte(int64_t offset) { return static_cast<char>('A' + offset % 23); }

// The body as the layout in multipart_byteranges.cc draws it, spelt out
// independently.
std::string expectedMultipart(const std::vector<ByteRange>& ranges, int64_t size, std::string_view boundary) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) body += "\r\n";
    body += "--" + std::string(boundary) + "\r\n";
    const int64_t last = ranges[i].First + ranges[i].Length - 1;
    body += "Content-Range: bytes " + std::to_string(ranges[i].First) + "-" + std::to_string(last) + "/" +
            std::to_string(size) + "\r\n";
    body += "Content-Type: " + std::string(kContentType) + "\r\n\r\n";
    for (int64_t at = ranges[i].First; at <= last; ++at) body += fileByte(at);
  }
  body += "\r\n--" + std::string(boundary) + "--\r\n";
  return body;
}

void checkParsed(std::string_view value, int64_t size) {
  auto parsed = parseByteRanges(value, size);
  if (!parsed) {
    const std::string& message = parsed.error().Message;
    fuzzRequire(message == kInvalidRange || message == kRangeNoOverlap, "a range failure with an unexpected text");
    return;
  }
  for (const ByteRange& range : *parsed) {
    fuzzRequire(range.First >= 0 && range.First < size, "a range starts outside the file");
    fuzzRequire(range.Length >= 1, "an empty range");
    fuzzRequire(range.Length <= size - range.First, "a range ends outside the file");
  }
}

void writeAndCompare(const RangePlan& plan, int64_t size) {
  std::string contents(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) contents[static_cast<size_t>(i)] = fileByte(i);
  MemoryFile file(contents);
  RecordingSink sink;
  ReplyWriter reply(sink);
  reply.setStatus(plan.Status);
  auto written = writeMultipartByteRanges(plan.Ranges, kContentType, size, plan.Boundary, file.fd(), reply);
  fuzzRequire(written.has_value(), "writing a multipart body failed");
  fuzzRequire(*written == plan.SendLength, "the multipart length differs from the bytes written");
  fuzzRequire(static_cast<int64_t>(sink.body().size()) == *written, "the count differs from the body");
  fuzzRequire(sink.body() == expectedMultipart(plan.Ranges, size, plan.Boundary), "the multipart body is wrong");
  fuzzRequire(sink.status() == 206, "the multipart body went out without 206");
}

void checkPlan(std::string_view value, int64_t size) {
  FixedRandom random;
  const RangePlan plan = applyByteRanges(value, size, kContentType, random);
  switch (plan.PlanKind) {
    case RangePlan::Kind::Whole:
      fuzzRequire(plan.Status == 200 && plan.SendLength == size && plan.Ranges.empty(), "a bad whole plan");
      break;
    case RangePlan::Kind::Single:
      fuzzRequire(plan.Status == 206 && plan.Ranges.size() == 1, "a bad single plan");
      fuzzRequire(plan.ContentRange == formatContentRange(plan.Ranges[0], size), "a bad Content-Range");
      fuzzRequire(plan.SendLength == plan.Ranges[0].Length, "a single plan sends another length");
      break;
    case RangePlan::Kind::Refused:
      fuzzRequire(plan.Status == 416 && plan.SendLength == 0, "a bad refusal");
      fuzzRequire(plan.RefusalText == kInvalidRange || plan.RefusalText == kRangeNoOverlap, "a refusal text");
      fuzzRequire(plan.ContentRange.empty() == (plan.RefusalText == kInvalidRange), "a refusal Content-Range");
      break;
    case RangePlan::Kind::Multipart: {
      fuzzRequire(plan.Status == 206 && plan.Ranges.size() >= 2, "a bad multipart plan");
      fuzzRequire(plan.Boundary.size() == 60, "a boundary that is not 60 characters");
      fuzzRequire(plan.ContentType == "multipart/byteranges; boundary=" + plan.Boundary, "a multipart type");
      int64_t sum = 0;
      for (const ByteRange& range : plan.Ranges) sum += range.Length;
      fuzzRequire(sum <= size, "multipart ranges add up to more than the file");
      fuzzRequire(plan.SendLength == multipartByteRangesLength(plan.Ranges, kContentType, size),
                  "a multipart plan sends another length");
      if (size <= kMaxWrittenFile) writeAndCompare(plan, size);
      break;
    }
  }
}

}  // namespace

void fuzzByteRanges(std::string_view data) {
  std::string_view value;
  const int64_t size = leadingNumber(firstLine(data, value), 1000, kMaxFileSize);
  checkParsed(value, size);
  checkPlan(value, size);
}

}  // namespace encore::fuzz
