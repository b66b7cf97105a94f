#include "common/wall_clock.h"

namespace encore {

std::chrono::system_clock::time_point WallClockFollower::wallAt(std::chrono::steady_clock::time_point at) {
  if (!paired_ || at < pairedMonotonic_ || at - pairedMonotonic_ >= refresh_) {
    pairedWall_ = wall_();
    pairedMonotonic_ = at;
    paired_ = true;
    return pairedWall_;
  }
  return pairedWall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - pairedMonotonic_);
}

std::chrono::system_clock::time_point systemWallClockAt(std::chrono::steady_clock::time_point at) {
  thread_local WallClockFollower follower;
  return follower.wallAt(at);
}

}  // namespace encore
