// What the event loop a request runs on lends to the code that serves it,
// above the runtime: the clock readings of the loop's round, where the
// loop batches its closes and its standard-output lines, and buffers that
// are used and done with inside one call. A request carries a pointer to
// its loop's (Request::Loop); a connection that moves to another loop
// takes that loop's for its next request.
//
// One per loop, used on the loop's thread only; the buffers never hold
// anything across a call that may wait, so the tasks of a loop share them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/batched_close.h"
#include "common/output.h"
#include "common/round_clock.h"

namespace encore {

// What a component above keeps on a loop from one request to the next: made
// by that component on its first use there, and known by type to it alone.
class LoopKept {
 public:
  virtual ~LoopKept() = default;
};

struct LoopServices {
  RoundClock Clock;
  // Null for none: the file closes, and the line is written, at once.
  CloseBatcher* Closes = nullptr;
  LineBatcher* Lines = nullptr;
  // The text of the access log's time stamp, made once per second.
  SecondText AccessLogTime;
  // For one log line, formatted and handed over in the same call.
  std::string LineBuffer;
  // The upload route's track selection: its listing buffers and, with the
  // music watch on, the kept listing and its watch (metrics/track_selector.h).
  std::unique_ptr<LoopKept> Tracks;
};

// Where `loop` batches its closes; null (close at once) without a loop.
inline CloseBatcher* closesOf(const LoopServices* loop) { return loop != nullptr ? loop->Closes : nullptr; }

// The wall-clock time at `at` on `loop`'s round, or read live without a loop.
inline std::chrono::system_clock::time_point wallTimeAt(const LoopServices* loop,
                                                        std::chrono::steady_clock::time_point at) {
  return loop != nullptr ? loop->Clock.wallAt(at) : std::chrono::system_clock::now();
}

}  // namespace encore
