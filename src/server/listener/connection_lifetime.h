// How long a connection may wait, and for what. By default nothing expires:
// an idle keep-alive connection stays open until the peer closes it, and a
// head may take as long as the peer likes. Operators may set two limits:
//
//   ENCORE_HEAD_TIMEOUT_SECONDS   time to receive a whole request head,
//                                 counted from its first byte
//   ENCORE_IDLE_TIMEOUT_SECONDS   time a connection may wait for the first
//                                 byte of its next request (a new connection
//                                 for its first), counted from its accept or
//                                 the end of its last reply
//
// A connection past its limit is closed without a reply. Neither limit
// applies while a request is being served: a handler reading a slow body is
// not cut short. The clock is the caller's, so the rules are tested with
// made-up times.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/result.h"
#include "server/listener/event_loop.h"

namespace encore {

struct ConnectionLimits {
  std::optional<std::chrono::milliseconds> HeadTimeout;
  std::optional<std::chrono::milliseconds> IdleTimeout;
};

// Reads the limits from the environment through `lookup` (getenv's shape).
// Unset or empty means no limit. A value must be a positive number of
// seconds, with at most three decimals ("30", "2.5"); anything else fails
// with a text naming the variable.
Result<ConnectionLimits> readConnectionLimits(const std::function<const char*(const char*)>& lookup);

class ConnectionLifetime {
 public:
  ConnectionLifetime(const ConnectionLimits& limits, LoopTime acceptedAt);

  // The bytes of a head have started to arrive.
  void headStarted(LoopTime at);
  // A request is over; `partOfNextHead` when bytes of the next one are
  // already buffered.
  void requestDone(LoopTime at, bool partOfNextHead);

  // When the connection must be closed if it still waits then; nothing when
  // no limit applies.
  std::optional<LoopTime> deadline() const;

 private:
  const ConnectionLimits& limits_;
  std::optional<LoopTime> idleSince_;
  std::optional<LoopTime> headSince_;
};

}  // namespace encore
