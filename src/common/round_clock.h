// The clock readings of one round of an event loop, and what is derived
// from them.
//
// A loop reads its monotonic clock and the wall clock once each time its
// wait for events ends. Everything that runs in the round takes its times
// from there: the deadlines of its connections, the Date of its replies and
// the time of its access-log lines. A line's time is the moment its entry is
// built, which is later in the round than the readings: it is the round's
// wall reading plus the monotonic time elapsed since, from the one
// monotonic reading the line takes anyway for its latency, so that a line
// costs no wall-clock reading of its own and a step of the wall clock (an
// operator's, or the time daemon's first correction) shows from the next
// round on.
//
// Code that runs outside any loop (tests, the blocking driver of a
// connection) has no round: an unset clock reads the system's clocks live.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace encore {

class RoundClock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  // The readings of a round that has just begun.
  void set(Monotonic monotonic, Wall wall) {
    monotonic_ = monotonic;
    wall_ = wall;
    set_ = true;
  }

  bool isSet() const { return set_; }
  Monotonic monotonic() const { return set_ ? monotonic_ : std::chrono::steady_clock::now(); }
  Wall wall() const { return set_ ? wall_ : std::chrono::system_clock::now(); }

  // The wall-clock time at `at`, a monotonic reading taken in this round.
  Wall wallAt(Monotonic at) const {
    if (!set_) return std::chrono::system_clock::now();
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - monotonic_);
  }

 private:
  bool set_ = false;
  Monotonic monotonic_{};
  Wall wall_{};
};

// A text that depends only on the whole second of a time (a Date header, a
// log line's time stamp): made once per second by its owner, a loop, and
// copied from there for every other time in the same second. The owner
// passes the formatter, so that the same cache serves any text.
class SecondText {
 public:
  // The text of the second of `when`, made by `format(second, text)` when
  // it is not the second of the last text.
  template <typename Format>
  const std::string& of(std::chrono::system_clock::time_point when, Format&& format) {
    // floor, not a cast: a time before 1970 belongs to the second before it.
    const auto second =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
    if (!known_ || second != second_) {
      text_.clear();
      format(second, text_);
      second_ = second;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  std::time_t second_ = 0;
  std::string text_;
};

}  // namespace encore
