#include "common/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace encore {
namespace {

TEST(FormatLatencyTest, EveryUnitAndTheCutAboveOneMinute) {
  const struct {
    int64_t nanoseconds;
    const char* want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {52300, "52.3\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1234567, "1.234567ms"},
      {5000000, "5ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999900000, "59.9999s"},
      {60000000000, "1m0s"},  // exactly one minute is not cut
      {60000000001, "1m0s"},  // just above: the fraction is dropped
      {61500000000, "1m1s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {7200000000000, "2h0m0s"},
      {3723000000000, "1h2m3s"},
      {-1500, "-1.5\u00b5s"},
      // The extremes: the longest texts there are.
      {INT64_MAX, "2562047h47m16s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nanoseconds);
    EXPECT_EQ(formatLatency(c.nanoseconds), c.want);
    char buffer[kLongestLatencyText];
    EXPECT_EQ(std::string(buffer, writeLatency(buffer, c.nanoseconds)), c.want);
  }
}

}  // namespace
}  // namespace encore
