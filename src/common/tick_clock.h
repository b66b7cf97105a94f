// A wall clock read at the kernel's last timer tick rather than from the
// hardware counter. It lags the exact time by at most one tick (a few
// milliseconds) and costs a small fraction of an exact reading, which a
// log line per request pays twice over. For times shown to the second.
#pragma once

#include <chrono>

namespace encore {

std::chrono::system_clock::time_point tickWallClock();

}  // namespace encore
