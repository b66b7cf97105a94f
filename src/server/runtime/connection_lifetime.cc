#include "server/runtime/connection_lifetime.h"

namespace encore {

Result<ConnectionLimits> readConnectionLimits(const std::function<const char*(const char*)>& lookup) {
  ConnectionLimits limits;
  auto head = readTimeLimit(lookup, "ENCORE_HEAD_TIMEOUT_SECONDS");
  if (!head) return fail(head.error());
  auto idle = readTimeLimit(lookup, "ENCORE_IDLE_TIMEOUT_SECONDS");
  if (!idle) return fail(idle.error());
  auto body = readTimeLimit(lookup, "ENCORE_BODY_TIMEOUT_SECONDS");
  if (!body) return fail(body.error());
  auto send = readTimeLimit(lookup, "ENCORE_SEND_TIMEOUT_SECONDS");
  if (!send) return fail(send.error());
  limits.HeadTimeout = *head;
  limits.IdleTimeout = *idle;
  limits.BodyTimeout = *body;
  limits.SendTimeout = *send;
  return limits;
}

// Only a reference to `limits` is kept, so the caller's object must outlive this one.
ConnectionLifetime::ConnectionLifetime(const ConnectionLimits& limits, LoopTime acceptedAt) : limits_(limits) {
  idleSince_ = acceptedAt;
}

void ConnectionLifetime::handshakeStarted(LoopTime at) {
  idleSince_.reset();
  handshakeSince_ = at;
}

void ConnectionLifetime::handshakeDone(LoopTime at) {
  handshakeSince_.reset();
  idleSince_ = at;
}

void ConnectionLifetime::headStarted(LoopTime at) {
  // Later bytes of the same head leave its start alone, so a slow trickle does not extend the
  // limit.
  if (headSince_) return;
  headSince_ = at;
  idleSince_.reset();
}

void ConnectionLifetime::requestDone(LoopTime at, bool partOfNextHead) {
  headSince_.reset();
  bodySince_.reset();
  idleSince_.reset();
  if (partOfNextHead) {
    headSince_ = at;
  } else {
    idleSince_ = at;
  }
}

void ConnectionLifetime::bodyWaits(LoopTime at, bool progressed) {
  headSince_.reset();
  idleSince_.reset();
  // A call without progress keeps the earlier start, so the wait goes on counting.
  if (progressed || !bodySince_) bodySince_ = at;
}

void ConnectionLifetime::replyWaits(LoopTime at, bool progressed) {
  if (progressed || !replyWaitsSince_) replyWaitsSince_ = at;
}

void ConnectionLifetime::replyGone() { replyWaitsSince_.reset(); }

std::optional<LoopTime> ConnectionLifetime::deadline() const {
  std::optional<LoopTime> waiting;
  if (bodySince_) {
    if (limits_.BodyTimeout) waiting = *bodySince_ + *limits_.BodyTimeout;
  } else if (headSince_) {
    if (limits_.HeadTimeout) waiting = *headSince_ + *limits_.HeadTimeout;
  } else if (idleSince_) {
    if (limits_.IdleTimeout) waiting = *idleSince_ + *limits_.IdleTimeout;
  } else if (handshakeSince_ && limits_.HandshakeTimeout) {
    // Asked last: a clear-text connection, or a TLS one past its handshake,
    // always has one of the others set.
    waiting = *handshakeSince_ + *limits_.HandshakeTimeout;
  }
  if (replyWaitsSince_ && limits_.SendTimeout) {
    const LoopTime sending = *replyWaitsSince_ + *limits_.SendTimeout;
    if (!waiting || sending < *waiting) waiting = sending;
  }
  return waiting;
}

}  // namespace encore
