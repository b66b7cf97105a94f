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
  // Whether serveBuffered has something to do: a whole (or refused) head
  // is buffered, or the input has ended. Never reads or blocks.
  virtual bool hasWork() = 0;
  // Serves what is buffered; runs in a task. Never throws.
  virtual SessionOutcome serveBuffered() = 0;
  // Ends the connection after the request being served (for a drain).
  virtual void stopAfterCurrentRequest() = 0;
  // Whether the session carries nothing from the requests it served to the
  // next one: no input, no unsent output, no state. The loop then hands it
  // back to its factory (ProtocolFactory::recycle) while the connection
  // idles and opens one again when bytes come, so that an idle keep-alive
  // connection holds no protocol memory.
  virtual bool atRest() const { return false; }
  // Whether a whole request head is buffered and the session waits for the
  // rest of its request (a small body) before it has work: the loop gathers
  // those bytes without a task, under the body's time limit, so that a
  // stalled upload holds its bytes and no stack.
  virtual bool awaitsBody() const { return false; }
};

class ProtocolFactory {
 public:
  // A session over `stream`, which outlives it. Called on the thread of
  // the loop that will serve the connection.
  virtual std::unique_ptr<ProtocolSession> open(ByteStream& stream) = 0;
  // Takes back a session at rest (see ProtocolSession::atRest) whose
  // connection idles: the factory may keep it for a later open() on this
  // thread rather than free it.
  virtual void recycle(std::unique_ptr<ProtocolSession> resting) { resting.reset(); }

 protected:
  virtual ~ProtocolFactory() = default;
};

}  // namespace encore
