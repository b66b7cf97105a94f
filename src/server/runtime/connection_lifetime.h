// How long a connection may wait, and for what. By default nothing expires:
// an idle keep-alive connection stays open until the peer closes it, a head
// or a body may take as long as the peer likes, and so may a client that
// reads its reply slowly. Operators may set four limits:
//
//   ENCORE_HEAD_TIMEOUT_SECONDS   time to receive a whole request head,
//                                 counted from its first byte
//   ENCORE_IDLE_TIMEOUT_SECONDS   time a connection may wait for the first
//                                 byte of its next request (a new connection
//                                 for its first), counted from its accept or
//                                 the end of its last reply
//   ENCORE_BODY_TIMEOUT_SECONDS   longest wait for the next bytes of a
//                                 request body, gathered by the loop (a
//                                 small one) or read by a handler
//   ENCORE_SEND_TIMEOUT_SECONDS   longest wait for a client to take more of
//                                 a reply (each byte it takes restarts it)
//
// A TLS connection has one more, HandshakeTimeout: the time from its accept
// to the end of its handshake. It is always set when TLS is on (10 s unless
// the listener says otherwise), since a client that opens a connection and
// never finishes its handshake would otherwise hold it for good. While the
// handshake runs no other limit applies, and the idle limit counts from its
// end: no request can come before it.
//
// A connection past a limit is closed without a reply, with a reset (so that
// the kernel does not keep what the client left unread): one that times out
// while a handler runs has its reads and writes fail from then on, and the
// request ends with what it sent. The head and idle
// limits do not apply while a request is being served. The clock is the
// caller's, so the rules are tested with made-up times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"
#include "common/time_limit.h"
#include "server/runtime/event_loop.h"
#include "server/tls/tls_settings.h"

namespace encore {

struct ConnectionLimits {
  std::optional<std::chrono::milliseconds> HeadTimeout;
  std::optional<std::chrono::milliseconds> IdleTimeout;
  std::optional<std::chrono::milliseconds> BodyTimeout;
  std::optional<std::chrono::milliseconds> SendTimeout;
  std::optional<std::chrono::milliseconds> HandshakeTimeout;  // TLS connections only
};

// The four limits, as readTimeLimit reads each; fails on the first bad one.
Result<ConnectionLimits> readConnectionLimits(const std::function<const char*(const char*)>& lookup);

class ConnectionLifetime {
 public:
  ConnectionLifetime(const ConnectionLimits& limits, LoopTime acceptedAt);

  // A TLS handshake has begun (at the accept), then is over: the connection
  // waits for its first request from then on.
  void handshakeStarted(LoopTime at);
  void handshakeDone(LoopTime at);

  // The bytes of a head have started to arrive.
  void headStarted(LoopTime at);
  // A request is over; `partOfNextHead` when bytes of the next one are
  // already buffered.
  void requestDone(LoopTime at, bool partOfNextHead);

  // A whole head is in, and the loop waits for the rest of its body: since
  // `at` when bytes came (`progressed`) or the wait has just begun.
  void bodyWaits(LoopTime at, bool progressed);
  // A reply waits for the client to take more of it, since `at` when the
  // client took some (`progressed`) or the wait has just begun, else since
  // it began.
  void replyWaits(LoopTime at, bool progressed);
  // No reply waits any more.
  void replyGone();

  // When the connection must be closed if it still waits then; nothing when
  // no limit applies.
  std::optional<LoopTime> deadline() const;

 private:
  // A moment that may be unset, in one word: every waiting connection
  // holds five.
  class Moment {
   public:
    explicit operator bool() const { return at_ != LoopTime::min(); }
    LoopTime operator*() const { return at_; }
    Moment& operator=(LoopTime at) {
      at_ = at;
      return *this;
    }
    void reset() { at_ = LoopTime::min(); }

   private:
    LoopTime at_ = LoopTime::min();
  };

  const ConnectionLimits& limits_;
  Moment idleSince_;
  Moment headSince_;
  Moment bodySince_;
  Moment replyWaitsSince_;
  Moment handshakeSince_;
};

}  // namespace encore
