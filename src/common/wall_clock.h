// The wall-clock time at a reading of the monotonic clock, without a second
// clock reading for each caller.
//
// An access line reads the monotonic clock twice, at the start and the end
// of its stage, and also needs the wall-clock time of its end. Reading the
// wall clock too would cost a third reading per line (two more per request,
// about 25 ns each). Instead each thread pairs one wall-clock reading with
// the monotonic reading it was given and adds the monotonic time elapsed
// since. It reads the wall clock afresh once the pair is a millisecond old,
// or when given a reading from before it, so that a step of the wall clock
// (an operator's, or the time daemon's first correction) shows within a
// millisecond, and a slewing clock (at most 500 ppm) is followed to within
// half a microsecond.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace encore {

class WallClockFollower {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit WallClockFollower(WallClock wall = std::chrono::system_clock::now,
                             std::chrono::steady_clock::duration refresh = std::chrono::milliseconds(1))
      : wall_(std::move(wall)), refresh_(refresh) {}

  // `at` is a monotonic reading just taken (a pair is made of it and the
  // wall clock now).
  std::chrono::system_clock::time_point wallAt(std::chrono::steady_clock::time_point at);

 private:
  WallClock wall_;
  std::chrono::steady_clock::duration refresh_;
  bool paired_ = false;
  std::chrono::steady_clock::time_point pairedMonotonic_{};
  std::chrono::system_clock::time_point pairedWall_{};
};

// The calling thread's follower of the system's own clocks. Used and done
// within one call, so tasks sharing the thread never see it half-made.
std::chrono::system_clock::time_point systemWallClockAt(std::chrono::steady_clock::time_point at);

}  // namespace encore
