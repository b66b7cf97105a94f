/*
 * Checks the path from a Range header to the bytes sent for it. The header is parsed into ranges,
 * applyByteRanges turns these into a plan (whole, single, multipart or refused), and a multipart
 * plan is written from an open file into a recording sink. The body is then split again and
 * compared with the file's content and with the length the plan gave beforehand. Random sources
 * with known behaviour make the boundaries predictable or make them fail.
 */
#include "delivery/byte_ranges.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/multipart_byteranges.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::RecordingSink;
using testing_support::TempDir;

// Hands out 0x00, 0x01, 0x02, ... so that boundaries are predictable.
class CountingRandom : public RandomSource {
 public:
  // The counter carries on from one call to the next, so a second boundary from the same object
  // differs from the first. It wraps to 0 after 0xff.
  Result<void> fill(void* buffer, size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) out[i] = next_++;
    return {};
  }

 private:
  unsigned char next_ = 0;
};

// Fails on every call, which shows both how a plan reports the failure and which plans do without
// random bytes.
class FailingRandom : public RandomSource {
 public:
  Result<void> fill(void*, size_t) override { return fail("getrandom: function not implemented", 38); }
};

// A file with known content, opened for reading.
class ContentFile {
 public:
  // A failed open leaves -1 in fd_, and a constructor cannot use ASSERT, so the tests check fd()
  // before they read.
  explicit ContentFile(const std::string& content)
      : fd_(::open(dir_.writeFile("content", content).c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ContentFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;
  int fd() const { return fd_; }

 private:
  TempDir dir_;  // made before the file is opened
  int fd_ = -1;
};

// Bytes 0x00, 0x01, ... of a file of `size` bytes, so every range is distinct.
std::string patternContent(size_t size) {
  std::string content(size, '\0');
  // The values run 0, 7, 14 and so on; byte 36 is 252 % 251 = 1. Since 251 is prime, the pattern
  // repeats only after 251 bytes, out of step with copy pieces of 32 KiB, so a piece repeated or
  // skipped shows up in a comparison.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
  return content;
}

// One part as read back from a body, with the header names stripped from the two values.
struct Part {
  std::string ContentRange;
  std::string ContentType;
  std::string Bytes;
};

// Splits a multipart/byteranges body back into its parts, checking every
// delimiter and that each part has exactly the two expected header lines.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  const std::string open = "--" + boundary + "\r\n";
  // The leading line break belongs to the delimiter, not to the bytes of the part before it.
  // Counting it as content would make each part two bytes too long.
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  std::vector<Part> parts;
  EXPECT_TRUE(body.starts_with(open));
  EXPECT_TRUE(body.ends_with(close));
  // EXPECT records a failure but does not leave the function, so this return does. The caller then
  // finds no parts and fails on their number.
  if (!body.starts_with(open) || !body.ends_with(close)) return parts;
  std::string_view rest(body);
  // Without the opening and closing delimiters, what remains is the parts joined by `between`.
  rest = rest.substr(open.size(), rest.size() - open.size() - close.size());
  while (true) {
    const auto next = rest.find(between);
    // For the last part `next` is npos, and substr then takes everything that is left.
    const auto part = rest.substr(0, next);
    // The first blank line ends the headers; a later one would belong to the content, which may
    // hold any byte.
    const auto blank = part.find("\r\n\r\n");
    EXPECT_NE(blank, std::string_view::npos);
    const auto head = part.substr(0, blank);
    const auto crlf = head.find("\r\n");
    const auto rangeLine = head.substr(0, crlf);
    const auto typeLine = head.substr(crlf + 2);
    EXPECT_TRUE(rangeLine.starts_with("Content-Range: ")) << rangeLine;
    EXPECT_TRUE(typeLine.starts_with("Content-Type: ")) << typeLine;
    // 15 and 14 are the lengths of "Content-Range: " and "Content-Type: ", and 4 skips the two
    // line breaks of the blank line.
    parts.push_back(
        {std::string(rangeLine.substr(15)), std::string(typeLine.substr(14)), std::string(part.substr(blank + 4))});
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + between.size());
  }
  return parts;
}

// Writes the multipart body of `plan` as the responder would.
std::string writeBody(const RangePlan& plan, std::string_view type, int64_t size, int fd,
                      Result<int64_t>* outcome = nullptr) {
  RecordingSink sink;
  ReplyWriter reply(sink);
  // The sink keeps what was written even when the call fails; `outcome` lets a test see the count
  // or the error as well.
  auto written = writeMultipartByteRanges(plan.Ranges, type, size, plan.Boundary, fd, reply);
  if (outcome) *outcome = written;
  return sink.body();
}

// Ranges that start at or past the end are dropped: "100-,0-4" leaves one range and so a single
// reply. Ends are cut to the file, so "-500" gives 0-99. The sum decides between parts and the
// whole file: "0-49,50-99" asks for 100 bytes and stays multipart, while "0-99,0-0" asks for 101,
// more than the file has, and gets a plain 200.
TEST(ByteRangesTest, HundredByteFile) {
  constexpr int64_t kSize = 100;
  const std::string content = patternContent(kSize);
  ContentFile file(content);
  ASSERT_GE(file.fd(), 0);

  const struct {
    std::string_view header;
    int status;
    std::string_view contentRange;  // single or refused
    std::vector<ByteRange> ranges;  // single or multipart, in order
    std::string_view refusal;
  } kCases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", {{0, 10}}, ""},
      {"bytes=90-", 206, "bytes 90-99/100", {{90, 10}}, ""},
      {"bytes=-10", 206, "bytes 90-99/100", {{90, 10}}, ""},
      {"bytes=-500", 206, "bytes 0-99/100", {{0, 100}}, ""},
      {"bytes=0-500", 206, "bytes 0-99/100", {{0, 100}}, ""},
      {"bytes=100-", 416, "bytes */100", {}, "invalid range: failed to overlap"},
      {"bytes=100-,0-4", 206, "bytes 0-4/100", {{0, 5}}, ""},
      {"bytes=5-2", 416, "", {}, "invalid range"},
      {"bytes=abc", 416, "", {}, "invalid range"},
      {"bytes=0-9,x-1", 416, "", {}, "invalid range"},
      {"Bytes=0-9", 416, "", {}, "invalid range"},
      {"bytes=", 200, "", {}, ""},
      {"bytes=0-49,50-99", 206, "", {{0, 50}, {50, 50}}, ""},
      {"bytes=0-99,0-0", 200, "", {}, ""},
      {"bytes=0-9,5-14", 206, "", {{0, 10}, {5, 10}}, ""},
      {"bytes=+5-9", 206, "bytes 5-9/100", {{5, 5}}, ""},
      {"bytes=0-9,90-99", 206, "", {{0, 10}, {90, 10}}, ""},
      {"bytes= 0 - 9 ,\t90 -99 , ", 206, "", {{0, 10}, {90, 10}}, ""},
      {"", 200, "", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    // A new source for each case keeps the boundary the same whatever cases ran before.
    CountingRandom random;
    const auto plan = applyByteRanges(c.header, kSize, "audio/mpeg", random);
    EXPECT_EQ(plan.Status, c.status);
    EXPECT_EQ(plan.ContentRange, c.contentRange);
    EXPECT_EQ(plan.RefusalText, c.refusal);
    if (c.status == 416) {
      EXPECT_EQ(plan.PlanKind, RangePlan::Kind::Refused);
    } else if (c.status == 200) {
      EXPECT_EQ(plan.PlanKind, RangePlan::Kind::Whole);
      EXPECT_EQ(plan.SendLength, kSize);
    } else if (c.ranges.size() == 1) {
      EXPECT_EQ(plan.PlanKind, RangePlan::Kind::Single);
      EXPECT_EQ(plan.Ranges, c.ranges);
      EXPECT_EQ(plan.SendLength, c.ranges[0].Length);
    } else {
      ASSERT_EQ(plan.PlanKind, RangePlan::Kind::Multipart);
      EXPECT_EQ(plan.ContentType, "multipart/byteranges; boundary=" + plan.Boundary);
      Result<int64_t> written = 0;
      const auto body = writeBody(plan, "audio/mpeg", kSize, file.fd(), &written);
      ASSERT_TRUE(written) << written.error().Message;
      EXPECT_EQ(*written, static_cast<int64_t>(body.size()));
      // The plan computes its length before anything is written, so it has to match both the body
      // and the count the writer returns. A change to the part headers in one place only would
      // break this.
      EXPECT_EQ(plan.SendLength, static_cast<int64_t>(body.size()));
      const auto parts = parseMultipart(body, plan.Boundary);
      // The loop below indexes both lists with the same i, so a difference in size has to stop the
      // test.
      ASSERT_EQ(parts.size(), c.ranges.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        const auto& range = c.ranges[i];
        EXPECT_EQ(parts[i].ContentRange, formatContentRange(range, kSize));
        EXPECT_EQ(parts[i].ContentType, "audio/mpeg");
        EXPECT_EQ(parts[i].Bytes, content.substr(range.First, range.Length));
      }
    }
  }
}

// With a 60-digit boundary, the first part is 64 bytes of delimiter, 30 and 26 of headers, 2 for
// the blank line and 10 of content: 132. The second is 66 + 32 + 26 + 2 + 10 = 136, and the
// closing delimiter is 68, which makes 336.
TEST(ByteRangesTest, TwoRangeBodyIsExactly336Bytes) {
  const std::string content = patternContent(100);
  ContentFile file(content);
  ASSERT_GE(file.fd(), 0);
  CountingRandom random;
  const auto plan = applyByteRanges("bytes=0-9,90-99", 100, "audio/mpeg", random);
  ASSERT_EQ(plan.PlanKind, RangePlan::Kind::Multipart);
  EXPECT_EQ(plan.SendLength, 336);
  const auto body = writeBody(plan, "audio/mpeg", 100, file.fd());
  const std::string& b = plan.Boundary;
  EXPECT_EQ(body, "--" + b + "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: audio/mpeg\r\n\r\n" +
                      content.substr(0, 10) + "\r\n--" + b +
                      "\r\nContent-Range: bytes 90-99/100\r\nContent-Type: audio/mpeg\r\n\r\n" +
                      content.substr(90, 10) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(body.size(), 336u);
}

// A plus sign before a number is accepted, so "-+3" selects the last 3 of 10 bytes, from 7 on. An
// end of 9223372036854775807 has to be cut to 9 before the length is taken, as adding 1 to it
// would overflow. Syntax errors outrank a lack of overlap: "20-,x" is invalid, while "20-,30-40"
// merely misses the file.
TEST(ByteRangesTest, ParseEdgeCases) {
  const struct {
    std::string_view header;
    int64_t size;
    std::vector<ByteRange> want;
    // Empty means that parsing must succeed and give `want`; otherwise it is the exact message of
    // the error.
    std::string_view error;
  } kCases[] = {
      {"bytes=,,0-0,,", 10, {{0, 1}}, ""},
      {"bytes=0-0,0-0", 10, {{0, 1}, {0, 1}}, ""},  // repeats stay
      {"bytes=5-,0-1", 10, {{5, 5}, {0, 2}}, ""},   // header order, not sorted
      {"bytes=-+3", 10, {{7, 3}}, ""},
      {"bytes=0-9223372036854775807", 10, {{0, 10}}, ""},
      {"bytes=-9223372036854775807", 10, {{0, 10}}, ""},
      {"bytes=9223372036854775808-", 10, {}, kInvalidRange},  // beyond 64 bits
      {"bytes=--3", 10, {}, kInvalidRange},
      {"bytes=-", 10, {}, kInvalidRange},
      {"bytes=5", 10, {}, kInvalidRange},
      {"bytes=1-+-2", 10, {}, kInvalidRange},
      {"bytes=0x1-2", 10, {}, kInvalidRange},
      {" bytes=0-1", 10, {}, kInvalidRange},
      {"bytes =0-1", 10, {}, kInvalidRange},
      {"bytes=20-,x", 10, {}, kInvalidRange},  // one bad element spoils all
      {"bytes=20-,30-40", 10, {}, kRangeNoOverlap},
      {"bytes=-0", 10, {}, kRangeNoOverlap},  // selects nothing
      {"bytes=-0,2-3", 10, {{2, 2}}, ""},
      {"bytes=-5", 0, {}, kRangeNoOverlap},  // suffix of an empty file
      {"bytes=0-", 0, {}, kRangeNoOverlap},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    auto parsed = parseByteRanges(c.header, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message;
      EXPECT_EQ(*parsed, c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message, c.error);
    }
  }
}

// The parser reports no overlap for an empty file, but the plan turns that into a 200 with no
// bytes. Only this kind of error is softened.
TEST(ByteRangesTest, EmptyFileIsSentWholeInsteadOfRefused) {
  CountingRandom random;
  for (const auto* header : {"bytes=0-", "bytes=-0", "bytes=-5", "bytes=3-4,6-"}) {
    SCOPED_TRACE(header);
    const auto plan = applyByteRanges(header, 0, "audio/mpeg", random);
    EXPECT_EQ(plan.PlanKind, RangePlan::Kind::Whole);
    EXPECT_EQ(plan.Status, 200);
    EXPECT_EQ(plan.SendLength, 0);
  }
  // A malformed header is still refused.
  EXPECT_EQ(applyByteRanges("bytes=x", 0, "audio/mpeg", random).Status, 416);
}

// A boundary takes 30 bytes, written as two hex digits each. The first uses 0x00 to 0x1d, so the
// plan made from the same source starts at 0x1e and ends at 0x3b.
TEST(ByteRangesTest, BoundaryIsSixtyHexDigitsOfTheRandomSource) {
  CountingRandom random;
  auto boundary = newMultipartBoundary(random);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
  const auto plan = applyByteRanges("bytes=0-0,2-2", 10, "audio/mpeg", random);
  EXPECT_EQ(plan.Boundary, "1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b");
  EXPECT_EQ(plan.ContentType, "multipart/byteranges; boundary=" + plan.Boundary);
}

// The ranges themselves are valid, so the status is 500 and not 416, and the plan carries neither
// a content range nor a half-made boundary.
TEST(ByteRangesTest, FailingRandomSourceRefusesMultipartWith500) {
  FailingRandom random;
  EXPECT_FALSE(newMultipartBoundary(random));
  const auto plan = applyByteRanges("bytes=0-0,2-2", 10, "audio/mpeg", random);
  EXPECT_EQ(plan.PlanKind, RangePlan::Kind::Refused);
  EXPECT_EQ(plan.Status, 500);
  EXPECT_EQ(plan.RefusalText, "500 Internal Server Error");
  EXPECT_EQ(plan.ContentRange, "");
  EXPECT_EQ(plan.Boundary, "");
  // Plans that need no boundary do not touch the source.
  EXPECT_EQ(applyByteRanges("bytes=0-0", 10, "audio/mpeg", random).PlanKind, RangePlan::Kind::Single);
}

TEST(MultipartByteRangesTest, LargePartsStreamIntactAndLengthMatches) {
  // Parts larger than the 32 KiB copy pieces, a type of another length, and a
  // size with more digits.
  constexpr int64_t kSize = 1'000'000;
  const std::string content = patternContent(kSize);
  ContentFile file(content);
  ASSERT_GE(file.fd(), 0);
  CountingRandom random;
  // The second range is 70001 bytes, which takes two full pieces of 32768 and a rest of 4465. The
  // ranges are not in file order, and the parts have to keep the order of the header.
  const auto plan = applyByteRanges("bytes=999990-,0-70000,500000-500000", kSize, "application/octet-stream", random);
  ASSERT_EQ(plan.PlanKind, RangePlan::Kind::Multipart);
  Result<int64_t> written = 0;
  const auto body = writeBody(plan, "application/octet-stream", kSize, file.fd(), &written);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, plan.SendLength);
  EXPECT_EQ(static_cast<int64_t>(body.size()), plan.SendLength);
  const auto parts = parseMultipart(body, plan.Boundary);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].ContentRange, "bytes 999990-999999/1000000");
  EXPECT_EQ(parts[0].Bytes, content.substr(999990));
  EXPECT_EQ(parts[1].ContentRange, "bytes 0-70000/1000000");
  EXPECT_EQ(parts[1].Bytes, content.substr(0, 70001));
  EXPECT_EQ(parts[2].Bytes, content.substr(500000, 1));
}

TEST(MultipartByteRangesTest, StopsAtTheFirstFailure) {
  const std::string content = patternContent(50);
  ContentFile file(content);
  ASSERT_GE(file.fd(), 0);
  // Each pair is a first byte and a length, so {40, 20} needs bytes 40 to 59 of a file that has
  // 50.
  const std::vector<ByteRange> ranges = {{0, 10}, {40, 20}, {0, 5}};
  const std::string boundary(60, 'b');

  // The file is shorter than the second range needs: the body ends there.
  RecordingSink shortSink;
  ReplyWriter shortReply(shortSink);
  auto shortFile = writeMultipartByteRanges(ranges, "audio/mpeg", 100, boundary, file.fd(), shortReply);
  ASSERT_FALSE(shortFile);
  // The third range could be read, so the absence of its header shows that writing ended at the
  // second one.
  EXPECT_EQ(shortSink.body().find("bytes 0-4/100"), std::string::npos);

  // The reply refuses writes.
  RecordingSink refusing;
  refusing.failWrites();
  ReplyWriter refusingReply(refusing);
  // The very first write is refused, and the sink's own error has to reach the caller unchanged.
  auto refused = writeMultipartByteRanges(ranges, "audio/mpeg", 50, boundary, file.fd(), refusingReply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "write: broken pipe");
}

}  // namespace
}  // namespace encore
