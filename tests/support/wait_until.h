// Bounded waiting for something a test can observe (a port that listens, a
// log line, a count in /proc), in place of a fixed sleep: the wait ends as
// soon as the condition holds, and a deadline keeps a broken server from
// hanging the test.
#pragma once

#include <chrono>
#include <thread>

namespace encore::testing_support {

// Checks `condition` every `interval` until it holds (true) or `timeout`
// has passed (false).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace encore::testing_support
