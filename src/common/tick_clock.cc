#include "common/tick_clock.h"

#include <ctime>

namespace encore {

std::chrono::system_clock::time_point tickWallClock() {
  timespec now{};
  // Cannot fail for a clock the kernel has had since 2.6.32; the exact
  // clock is the answer should it ever.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::chrono::system_clock::now();
  const auto sinceEpoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace encore
