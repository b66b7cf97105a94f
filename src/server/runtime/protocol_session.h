// What the runtime runs on each connection: a protocol's engine for one
// connection, seen from the event loop. The loop reads the socket while no
// request runs and appends the bytes to the session's input; once the
// session has work (a whole request head, or the end of the input), the
// loop runs serveBuffered() in a task, where reads and writes that would
// block suspend only that task. The runtime knows nothing of HTTP: the
// protocol lives above it (server/http1) and reaches the socket only
// through the ByteStream it was opened with.
#pragma once

#include <memory>

#include "server/runtime/byte_stream.h"
#include "server/runtime/input_buffer.h"
#include "server/runtime/output_buffer.h"

namespace encore {

class LoopContext;

// What a session holds, as the loop sees it: one answer, from which the
// loop decides whether to serve, gather a body, send, rest the session or
// let the connection move to another loop. The first that applies, in
// this order from the bottom up.
enum class SessionState {
  Idle,          // nothing buffered or unsent, nothing carried to the next request
  HeadArriving,  // part of a head is buffered, or bytes that a request left are still to be skipped
  ReplyUnsent,   // the last reply waits to be sent, and nothing else is to be done
  Examining,     // a whole head is buffered, part way through being taken in: examineInput
                 // goes on with it, without further input, a piece each time
  BodyAwaited,   // a whole head waits for the rest of its small body, gathered without a task
  Ready,         // serveBuffered has work: a whole (or refused) head, or the end of the input
  Serving,       // serveBuffered is running
};

enum class SessionOutcome {
  Closed,     // the connection is over; close the socket
  NeedInput,  // every buffered request is served; wait for more bytes
};

class ProtocolSession {
 public:
  virtual ~ProtocolSession() = default;

  // Where received bytes go while no request runs.
  virtual InputBuffer& input() = 0;
  // What the replies wrote. The last reply before serveBuffered returns
  // NeedInput stays here unsent: the loop sends it, with the other
  // connections' replies of its round.
  virtual OutputBuffer& output() = 0;
  // Whether the input takes more bytes while no request runs: false once
  // it holds more than any acceptable request head.
  virtual bool wantsInput() const = 0;
  // Takes in what the input received since the last call (a head parser
  // goes on where it stopped). Never reads or blocks. Its work is bounded:
  // a head that takes longer to take in is left Examining, for the loop to
  // call again once it has served its other connections.
  virtual void examineInput() = 0;
  // What the session holds now, as of the last examineInput.
  virtual SessionState state() const = 0;
  // Serves what is buffered, on the loop whose context `loop` is (the one
  // the connection is on now: a resting or half-received connection may
  // have moved since the session was opened); runs in a task. Never throws.
  virtual SessionOutcome serveBuffered(LoopContext& loop) = 0;
  // Ends the connection after the request being served (for a drain).
  virtual void stopAfterCurrentRequest() = 0;
};

class ProtocolFactory {
 public:
  // A session over `stream`, which outlives it, served by the loop whose
  // context `loop` is, on that loop's thread. A connection that moves to
  // another loop opens its next session there, with that loop's context.
  virtual std::unique_ptr<ProtocolSession> open(ByteStream& stream, LoopContext& loop) = 0;
  // The same for the first session of a connection, before any of its
  // bytes were taken in: a protocol that tells its version apart by what a
  // connection begins with looks for it here, and only here, so that a
  // later request of the same connection is never taken for a beginning.
  virtual std::unique_ptr<ProtocolSession> openFirst(ByteStream& stream, LoopContext& loop) {
    return open(stream, loop);
  }
  // Takes back an Idle session (it carries nothing from the requests it
  // served to the next one) whose connection waits on the loop of `loop`:
  // the factory may keep it there (LoopContext::restingSessions) for a later
  // open() on that loop rather than free it, so that an idle keep-alive
  // connection holds no protocol memory.
  virtual void recycle(std::unique_ptr<ProtocolSession> resting, LoopContext& loop) {
    (void)loop;
    resting.reset();
  }

 protected:
  virtual ~ProtocolFactory() = default;
};

}  // namespace encore
