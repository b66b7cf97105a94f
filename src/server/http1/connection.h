// The HTTP/1.x engine of one connection: finds request heads in the bytes
// received, hands each request to the request handler, frames the replies
// and decides whether the connection carries another request. It does not
// decide how the connection is executed: the event loop feeds it bytes and
// runs it in a task once a whole head has arrived; tests and the fuzzer
// drive it over an in-memory stream with serveConnection below.
#pragma once

#include <memory>
#include <string>

#include "server/http/request.h"
#include "server/http/request_handler.h"
#include "server/http1/head_parser.h"
#include "server/http1/head_rules.h"
#include "server/runtime/byte_stream.h"
#include "server/runtime/input_buffer.h"
#include "server/runtime/loop_context.h"
#include "server/runtime/output_buffer.h"
#include "server/runtime/protocol_session.h"

namespace encore {

class ConnectionReply;

class HttpConnection final : public ProtocolSession {
 public:
  // Serves the requests of `stream` with `handler`; both outlive it.
  HttpConnection(ByteStream& stream, RequestHandler& handler);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // For an Idle session (see state) kept to serve another connection:
  // putAway gives back the storage that large requests or replies grew, so
  // that a kept session is small; reopen then serves `stream` with
  // `handler`, as a new session would, in the storage that is left.
  void putAway();
  void reopen(ByteStream& stream, RequestHandler& handler);

  // Where received bytes go while no request runs.
  InputBuffer& input() override { return input_; }
  // What the replies wrote. The last reply before serveBuffered returns
  // NeedInput stays here unsent: the caller sends it (the event loop sends
  // the replies of a round together) before it waits for more input.
  OutputBuffer& output() override { return output_; }
  const OutputBuffer& output() const { return output_; }
  // False once the input holds more than the largest head accepted.
  bool wantsInput() const override;

  // Parses what is buffered, resuming where the last call left off; never
  // reads or blocks. A head of many fields is taken in over several calls
  // (Examining), a bounded piece each.
  void examineInput() override;
  // Ready once a whole (or failed) head is buffered with what it needs, or
  // the input has ended; BodyAwaited for a whole head with a small
  // fixed-length body not yet all buffered, and no "100 Continue" for the
  // client to wait for; Idle with nothing buffered either way and nothing
  // to skip (after a POST, the line ends still to be skipped keep the
  // session from resting).
  SessionState state() const override;

  // Serves the requests whose heads are buffered, one after another, reading
  // their bodies from the stream as the handlers ask. Output left unsent by
  // the caller goes out first, and each reply goes out before the next
  // request starts, except the last one (see output()). Returns NeedInput when
  // what is left holds no whole head, Closed when the connection is over
  // (the peer left, a reply ended it, or a head was refused). Never throws:
  // a failure that escapes the handler is logged ("http: panic serving ...")
  // and ends the connection without a reply.
  // Each request is served with `loop`'s clock, buffers and batches.
  SessionOutcome serveBuffered(LoopContext& loop) override;

  // Ends the connection after the request being served (for a drain): no
  // further buffered request is started.
  // A reply not yet sent says "Connection: close".
  void stopAfterCurrentRequest() override;

 private:
  bool awaitsBody() const;
  bool ready() const {
    return phase_ != Phase::Examining && (input_.exhausted() || (phase_ == Phase::HeadParsed && !awaitsBody()));
  }
  // Serves one classified request; false when a failure escaped the
  // handler and the connection must end without more ado.
  bool serveRequest(Request& request, const HeadInfo& info, LoopContext& loop, bool& keep);
  // Drops the stray line ends some clients send after a POST body.
  void skipLineEndsAfterPost();
  void resetHead();

  // Puts a served request aside, emptied, for the next head to be parsed
  // into: its field list keeps its room, unless that is for many fields.
  void recycleRequest(std::unique_ptr<Request> request);

  ByteStream* stream_;
  RequestHandler* handler_;
  InputBuffer input_;
  OutputBuffer output_;
  // A reply's body until its head goes out, and the header fields handlers
  // set: both kept from one reply to the next, so that a short reply costs
  // no allocation for them.
  std::string replyBody_;
  HeaderMap replyHeaders_;
  // The parsed head waiting to be served (or being taken in); allocated
  // only then, so that a waiting connection stays small.
  std::unique_ptr<Request> request_;
  // The last request served, emptied, for the next head (see recycleRequest).
  std::unique_ptr<Request> spareRequest_;
  HeadScan scan_;
  HeadParse parse_;
  // The head rules' answer for a complete head, settled as soon as it is
  // parsed: whether it is refused, and how its body comes.
  std::optional<HeadFailure> headFailure_;
  HeadInfo info_;
  // Up to four CR or LF bytes are skipped after a POST request.
  int lineEndsToSkip_ = 0;
  bool stopping_ = false;
  // Where the connection is between one head and the next; the rest of
  // what state() says (a reply unsent, a body still arriving, the end of
  // the input) is read off the buffers.
  enum class Phase {
    AwaitingHead,  // no whole head is parsed: part of one may be buffered
    Examining,     // a whole head is being taken in, over several calls: request_ holds what is done
    HeadParsed,    // parse_ is the answer for what is buffered: a whole head, or a refused one
    Serving,       // the handler runs, with the reply below
  };
  Phase phase_ = Phase::AwaitingHead;
  ConnectionReply* currentReply_ = nullptr;  // the reply of the request being served
};

// Serves the whole life of a connection on the calling thread, reading with
// blocking reads: the driver for tests and fuzzing.
void serveConnection(ByteStream& stream, RequestHandler& handler);

}  // namespace encore
