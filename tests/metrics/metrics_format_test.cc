#include "metrics/metrics_format.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Largest single allocation made while armed; lets a test show that a decode
// reserved nothing on the strength of an untrusted count. New and delete are
// replaced as a pair (malloc and free), so that sanitizers see matching calls.
std::atomic<bool> gTrackAllocations{false};
std::atomic<size_t> gLargestAllocation{0};

}  // namespace

void* operator new(size_t size) {
  if (gTrackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = gLargestAllocation.load();
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that the replaced new pairs with free() and warns where the
// delete below is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace encore {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The 28-byte upload with one record: session 00..07, count 1, check value 1,
// Type 1, Value 2, Timestamp 259 (0x103, whose low byte 3 is what counts).
const std::string kWorkedExample = bytes({0, 1, 2, 3, 4, 5, 6, 7,  //
                                          1, 0, 0, 0, 1, 0, 0, 0,  //
                                          1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0, 0});

TEST(ParseMetricsTest, DecodesWorkedExample) {
  auto parsed = parseMetrics(kWorkedExample);
  ASSERT_TRUE(parsed) << parsed.error().Message;
  EXPECT_EQ(parsed->Header.SessionID, (std::array<uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(parsed->Header.ActionCount, 1u);
  EXPECT_EQ(parsed->Header.Checksum, 1u);
  EXPECT_EQ(parsed->Actions, (std::vector<ActionRecord>{{1, 2, 259}}));
}

TEST(ParseMetricsTest, HeaderOnlyUploadDecodesToNoActions) {
  auto parsed = parseMetrics(std::string(16, '\0'));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, MetricsData{});
}

// The service logs one error for every fault; inspectMetrics, which the
// upload tool uses to explain a rejection, names the fault.
TEST(ParseMetricsTest, RejectsEveryMalformedBodyWithTheSameError) {
  std::string oneExtraByte = kWorkedExample + '\0';
  std::string countTwoWithOneRecord = kWorkedExample;
  countTwoWithOneRecord[8] = 2;
  countTwoWithOneRecord[12] = 2;  // checksum would be right for count 2
  std::string countZeroWithOneRecord = kWorkedExample;
  countZeroWithOneRecord[8] = 0;
  countZeroWithOneRecord[12] = 0;
  std::string badChecksum = kWorkedExample;
  badChecksum[12] = 0;
  std::string typeChanged = kWorkedExample;
  typeChanged[16] = 9;
  std::string valueHighBitChanged = kWorkedExample;
  valueHighBitChanged[23] = static_cast<char>(0x80);
  std::string timestampLowByteChanged = kWorkedExample;
  timestampLowByteChanged[24] = 4;

  const struct {
    const char* name;
    std::string body;
    MetricsFault fault;
  } kCases[] = {
      {"empty", "", MetricsFault::ShorterThanHeader},
      {"15 bytes", std::string(15, '\0'), MetricsFault::ShorterThanHeader},
      {"count 0, checksum 1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), MetricsFault::ChecksumMismatch},
      {"count 2, one record", countTwoWithOneRecord, MetricsFault::MissingRecords},
      {"count 0, one record", countZeroWithOneRecord, MetricsFault::TrailingBytes},
      {"one extra byte", oneExtraByte, MetricsFault::TrailingBytes},
      {"one byte short", kWorkedExample.substr(0, 27), MetricsFault::MissingRecords},
      {"checksum mismatch", badChecksum, MetricsFault::ChecksumMismatch},
      {"type changed", typeChanged, MetricsFault::ChecksumMismatch},
      {"value bit 31 changed", valueHighBitChanged, MetricsFault::ChecksumMismatch},
      {"timestamp low byte changed", timestampLowByteChanged, MetricsFault::ChecksumMismatch},
      {"count 0xFFFFFFFF, 16 bytes", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       MetricsFault::MissingRecords},
      // 16 + 12 * 0x15555556 wraps to 16 + 8 in 32 bits: only 64-bit sizes catch it.
      {"count whose size wraps 32 bits",
       std::string(8, '\0') + bytes({0x56, 0x55, 0x55, 0x15}) + bytes({0x56, 0x55, 0x55, 0x15}) + std::string(8, '\0'),
       MetricsFault::MissingRecords},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseMetrics(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message, "unexpected EOF");
    EXPECT_EQ(inspectMetrics(c.body).Fault, c.fault);
  }
  // What the inspection keeps for the explanation: the header and sizes
  // when the length is wrong, the records and the computed value when only
  // the check value is.
  const MetricsInspection missing = inspectMetrics(countTwoWithOneRecord);
  EXPECT_EQ(missing.Data.Header.ActionCount, 2u);
  EXPECT_EQ(missing.ExpectedSize, 40u);
  EXPECT_TRUE(missing.Data.Actions.empty());
  const MetricsInspection mismatch = inspectMetrics(badChecksum);
  EXPECT_EQ(mismatch.Data.Header.Checksum, 0u);
  EXPECT_EQ(mismatch.ComputedChecksum, 1u);
  EXPECT_EQ(mismatch.Data.Actions, (std::vector<ActionRecord>{{1, 2, 259}}));
  EXPECT_EQ(inspectMetrics(kWorkedExample).Fault, MetricsFault::None);
}

TEST(ParseMetricsTest, HugeCountInShortBodyReservesNothing) {
  const std::string body = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  gLargestAllocation = 0;
  gTrackAllocations = true;
  auto parsed = parseMetrics(body);
  gTrackAllocations = false;
  EXPECT_FALSE(parsed);
  // The error text itself may allocate; a reservation for 2^32 - 1 records would not fit in this.
  EXPECT_LT(gLargestAllocation.load(), 1024u);
}

TEST(ParseMetricsTest, OnlyTheLowByteOfATimestampEntersTheChecksum) {
  for (int byte = 25; byte <= 27; ++byte) {  // bits 8 to 31 of the time stamp
    SCOPED_TRACE(byte);
    std::string body = kWorkedExample;
    body[static_cast<size_t>(byte)] = static_cast<char>(0xA5);
    auto parsed = parseMetrics(body);
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->Actions[0].Timestamp, 259u);  // carried as sent
  }
}

TEST(EncodeMetricsTest, ProducesWorkedExampleAndRoundTrips) {
  MetricsData worked;
  worked.Header.SessionID = {0, 1, 2, 3, 4, 5, 6, 7};
  worked.Header.Checksum = 0xDEAD;  // ignored: the encoder computes it
  worked.Actions = {{1, 2, 259}};
  EXPECT_EQ(encodeMetrics(worked), kWorkedExample);

  MetricsData many;
  many.Header.SessionID = {0xFF, 0xFE, 0, 0x80, 1, 2, 3, 4};
  for (uint32_t i = 0; i < 40; ++i) many.Actions.push_back({i * 0x01010101u, ~i, i << 20 | 0xFF});
  auto parsed = parseMetrics(encodeMetrics(many));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Header.SessionID, many.Header.SessionID);
  EXPECT_EQ(parsed->Header.ActionCount, 40u);
  EXPECT_EQ(parsed->Header.Checksum, metricsChecksum(40, many.Actions));
  EXPECT_EQ(parsed->Actions, many.Actions);
}

}  // namespace
}  // namespace encore
