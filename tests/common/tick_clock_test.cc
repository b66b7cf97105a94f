#include "common/tick_clock.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

// The tick clock never runs ahead of the exact one, and trails it by about
// one tick; a second is room enough for a busy machine's late ticks.
TEST(TickClockTest, TrailsTheExactClockByLessThanASecond) {
  for (int i = 0; i < 1000; ++i) {
    const auto tick = tickWallClock();
    const auto exact = std::chrono::system_clock::now();
    ASSERT_LE(tick, exact);
    ASSERT_LT(exact - tick, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace encore
