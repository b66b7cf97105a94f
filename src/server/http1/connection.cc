#include "server/http1/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "common/app_log.h"
#include "common/local_time.h"
#include "common/output.h"
#include "common/stack_text.h"
#include "common/throw_trace.h"
#include "server/http1/body_readers.h"
#include "server/http1/connection_reply.h"
#include "server/http1/head_rules.h"
#include "server/http1/server_replies.h"
#include "server/runtime/input_buffer.h"
#include "server/runtime/output_buffer.h"

namespace encore {
namespace {

// How long a closing connection waits for the peer, so that unread input
// does not turn into a reset that destroys the reply in flight.
constexpr std::chrono::milliseconds kLinger{500};
// Stack text in the panic entry is cut to this size.
constexpr size_t kMaxStackText = 65536;
// OPTIONS * reads at most this much of a body, as a cheap guard.
constexpr size_t kOptionsBodyLimit = 4096;
// Bodies up to this size are gathered before the request is served (an
// upload is a few hundred bytes): a client that stalls mid-body then holds
// the bytes it sent, not a task and its stack. Larger ones, and those whose
// client waits for "100 Continue", are read by the handler as they come.
constexpr int64_t kGatheredBodyLimit = 16 * 1024;

// What a session keeps from one request to the next (and from one
// connection to the next, see reopen): the room a browser's request head
// takes, and that of a short reply.
constexpr size_t kKeptFields = 32;
constexpr size_t kKeptReplyStorage = 4096;

// What one examineInput does with a whole head's fields, in fields' worth
// of work (head_parser.h): a few hundred microseconds. A head of many more
// fields is taken in over as many calls, between which the loop serves its
// other connections.
constexpr size_t kHeadWorkPerCall = 8192;

// The reader of a request body that has bytes, or null for none. On the
// heap, not in this frame: a task that waits for a slow body keeps its
// stack to a page.
std::unique_ptr<ConnectionBody> bodyReaderFor(const Request& request, const HeadInfo& info, InputBuffer& input) {
  if (info.Chunked) return std::make_unique<ChunkedBody>(input);
  if (request.ContentLength > 0) return std::make_unique<FixedLengthBody>(input, request.ContentLength);
  return nullptr;
}

// The server's own answer to "OPTIONS *": 200 with no body.
void serveOptionsStar(Request& request, ConnectionReply& reply) {
  reply.headers().set("Content-Length", "0");
  if (request.ContentLength == 0) return;
  char scrap[kOptionsBodyLimit + 1];
  size_t total = 0;
  while (total <= kOptionsBodyLimit) {
    auto n = request.Body->read(scrap, sizeof scrap - total);
    if (!n || *n == 0) return;
    total += *n;
  }
  reply.closeAfterReply();
}

// Logs a failure that escaped the handler, with the frames of the throw
// (or, failing that, of this catch). Called inside the catch block. When
// the entry cannot be built (memory has run out, most likely the failure
// itself), its first line is written from a buffer of its own instead.
void logPanic(const std::string& peer, const char* what) noexcept {
  try {
    std::vector<uintptr_t> frames = framesOfCurrentException();
    if (frames.empty()) frames = framesHere();
    std::string text = formatStackText(symbolizeFrames(frames));
    if (text.size() > kMaxStackText) text.resize(kMaxStackText);
    appLog("http: panic serving " + peer + ": " + what + "\n" + text);
  } catch (...) {
    char when[32];
    writeLocalDateTime(when, sizeof when, std::chrono::system_clock::now(), "/", " ");
    char line[512];
    const int length =
        std::snprintf(line, sizeof line, "%s http: panic serving %.100s: %.300s\n", when, peer.c_str(), what);
    if (length > 0) writeStandardError(std::string_view(line, std::min(static_cast<size_t>(length), sizeof line - 1)));
  }
}

}  // namespace

HttpConnection::HttpConnection(ByteStream& stream, RequestHandler& handler)
    : stream_(&stream), handler_(&handler), input_(stream), output_(stream) {}

void HttpConnection::reopen(ByteStream& stream, RequestHandler& handler) {
  stream_ = &stream;
  handler_ = &handler;
  input_.rebind(stream);
  output_.rebind(stream);
}

void HttpConnection::putAway() {
  output_.trim(kKeptReplyStorage);
  if (replyBody_.capacity() > kKeptReplyStorage) std::string().swap(replyBody_);
  replyHeaders_.clearKeeping(kKeptFields);
}

void HttpConnection::recycleRequest(std::unique_ptr<Request> request) {
  // Everything but the field list's room starts afresh, so that nothing of
  // this request can reach the next.
  Request fresh;  // (default-initialised: Request() would first zero every byte of it)
  fresh.Headers = std::move(request->Headers);
  fresh.Headers.clearKeeping(kKeptFields);
  *request = std::move(fresh);
  spareRequest_ = std::move(request);
}

void HttpConnection::stopAfterCurrentRequest() {
  stopping_ = true;
  if (currentReply_ != nullptr) currentReply_->closeAfterReply();
}

SessionState HttpConnection::state() const {
  if (phase_ == Phase::Serving) return SessionState::Serving;
  // Even after the end of the input: the whole head is served once it is in.
  if (phase_ == Phase::Examining) return SessionState::Examining;
  if (input_.exhausted()) return SessionState::Ready;
  if (phase_ == Phase::HeadParsed) return awaitsBody() ? SessionState::BodyAwaited : SessionState::Ready;
  if (!output_.pending().empty() || output_.failed()) return SessionState::ReplyUnsent;
  if (input_.buffered() > 0 || lineEndsToSkip_ > 0 || stopping_) return SessionState::HeadArriving;
  return SessionState::Idle;
}

bool HttpConnection::wantsInput() const { return !input_.exhausted() && input_.buffered() <= kMaxHeadBytes; }

void HttpConnection::skipLineEndsAfterPost() {
  while (lineEndsToSkip_ > 0 && input_.buffered() > 0) {
    char next = input_.view().front();
    if (next != '\r' && next != '\n') {
      lineEndsToSkip_ = 0;
      return;
    }
    input_.discard(1);
    --lineEndsToSkip_;
  }
}

void HttpConnection::resetHead() {
  request_.reset();
  headFailure_.reset();
  scan_ = HeadScan();
  phase_ = Phase::AwaitingHead;
}

bool HttpConnection::awaitsBody() const {
  if (phase_ != Phase::HeadParsed || request_ == nullptr || headFailure_ || input_.exhausted()) return false;
  if (info_.Chunked || info_.ExpectContinue || info_.ExpectationFailed) return false;
  const int64_t length = request_->ContentLength;
  if (length <= 0 || length > kGatheredBodyLimit) return false;
  return input_.buffered() - parse_.Consumed < static_cast<size_t>(length);
}

void HttpConnection::examineInput() {
  if (phase_ == Phase::AwaitingHead) {
    skipLineEndsAfterPost();
    // Still skipping, or nothing at all: wait for the next bytes.
    if (lineEndsToSkip_ > 0 || input_.buffered() == 0) return;
  } else if (phase_ != Phase::Examining) {
    return;
  }
  // Only a whole head fills the request, and only then is it kept. It
  // is parsed where it will stay, not moved there field by field. A
  // waiting connection that has served nothing yet holds no request.
  try {
    const bool examining = phase_ == Phase::Examining;
    const bool spare = !examining && spareRequest_ != nullptr;
    auto request = examining ? std::move(request_) : spare ? std::move(spareRequest_) : std::make_unique<Request>();
    parse_ = parseRequestHead(input_.view(), *request, &scan_, kHeadWorkPerCall);
    switch (parse_.State) {
      case HeadParse::Outcome::Incomplete:
        if (spare) spareRequest_ = std::move(request);  // an incomplete head leaves it untouched
        return;
      case HeadParse::Outcome::Paused:
        phase_ = Phase::Examining;
        request_ = std::move(request);
        return;
      case HeadParse::Outcome::Failed: phase_ = Phase::HeadParsed; return;
      case HeadParse::Outcome::Complete:
        phase_ = Phase::HeadParsed;
        info_ = HeadInfo();
        headFailure_ = classifyRequestHead(*request, parse_, info_);
        request_ = std::move(request);
        return;
    }
  } catch (const std::bad_alloc&) {
    // No memory for this head (the loop parses it, outside any task): the
    // connection ends as after a failed read, and nothing of it is served.
    resetHead();
    input_.discard(input_.buffered());
    input_.noteFailure(Error{"out of memory", ENOMEM});
  }
}

SessionOutcome HttpConnection::serveBuffered(LoopContext& loop) {
  for (;;) {
    examineInput();
    if (!ready()) {
      input_.compact();  // a waiting connection holds no more than its bytes
      return SessionOutcome::NeedInput;
    }
    // A request may wait for its body, and its peer for the last reply.
    if (!output_.flush()) return SessionOutcome::Closed;
    if (phase_ != Phase::HeadParsed) return SessionOutcome::Closed;  // the peer left, maybe mid-head
    if (parse_.State == HeadParse::Outcome::Failed) {
      if (output_.append(serverErrorReply(parse_.Failure))) (void)output_.flush();
      stream_->closeGracefully(kLinger);
      return SessionOutcome::Closed;
    }
    input_.discard(parse_.Consumed);
    // The request stays where the parse put it; its owner moves, and it is
    // put aside for the next head however this one ends.
    std::unique_ptr<Request> served = std::move(request_);
    struct PutAside {
      HttpConnection& Connection;
      std::unique_ptr<Request>& Served;
      ~PutAside() { Connection.recycleRequest(std::move(Served)); }
    } putAside{*this, served};
    Request* const request = served.get();
    const HeadInfo info = info_;
    const std::optional<HeadFailure> failure = headFailure_;
    resetHead();
    if (failure) {
      if (output_.append(serverErrorReply(*failure))) (void)output_.flush();
      stream_->closeGracefully(kLinger);
      return SessionOutcome::Closed;
    }
    lineEndsToSkip_ = request->Method == "POST" ? 4 : 0;
    request->RemoteAddr = stream_->peerAddress();
    request->Loop = &loop.services();
    bool keep = false;
    if (!serveRequest(*request, info, loop, keep)) return SessionOutcome::Closed;
    if (!keep || stopping_) {
      (void)output_.flush();
      stream_->closeGracefully(kLinger);
      return SessionOutcome::Closed;
    }
  }
}

bool HttpConnection::serveRequest(Request& request, const HeadInfo& info, LoopContext& loop, bool& keep) {
  // A request without a body never waits for one: its reader can live here.
  EmptyBody noBody;
  std::unique_ptr<ConnectionBody> bodyReader = bodyReaderFor(request, info, input_);
  ConnectionBody& body = bodyReader ? *bodyReader : noBody;
  request.Body = &body;
  ConnectionReply reply(output_, request, info, body, replyBody_, replyHeaders_, loop);
  if (info.ExpectContinue) body.onFirstRead([&reply] { reply.sendContinueIfWanted(); });
  // A drain may come while the handler runs, or have come while the loop
  // gathered the body: the reply then says it closes.
  currentReply_ = &reply;
  phase_ = Phase::Serving;
  if (stopping_) reply.closeAfterReply();
  struct Forget {
    HttpConnection& Connection;
    ~Forget() {
      Connection.currentReply_ = nullptr;
      Connection.phase_ = Phase::AwaitingHead;  // the head was let go before it was served
    }
  } forget{*this};

  if (info.ExpectationFailed) {
    reply.headers().set("Connection", "close");
    reply.writeHeader(417);
  } else if (request.Method == "OPTIONS" && request.Target == "*") {
    serveOptionsStar(request, reply);
  } else {
    try {
      handler_->serve(request, reply);
    } catch (const std::exception& failure) {
      logPanic(request.RemoteAddr, failure.what());
      return false;
    } catch (...) {
      logPanic(request.RemoteAddr, "unknown exception");
      return false;
    }
  }
  // A reply with no status gets 200; then the discard step settles what
  // the handler left of the request body, and the reply is completed.
  reply.writeHeader(200);
  const UnreadBody unread = settleUnreadBody(body, info.ExpectContinue, [&reply] { return reply.closesAnyway(); });
  reply.finish(unread);
  keep = reply.keepConnection();
  return true;
}

void serveConnection(ByteStream& stream, RequestHandler& handler) {
  // No loop: the clocks are read live, and every call is made at once.
  LoopContext loop;
  HttpConnection connection(stream, handler);
  while (connection.serveBuffered(loop) == SessionOutcome::NeedInput) {
    if (!connection.output().flush()) return;
    if (connection.state() == SessionState::Examining) continue;  // no need of input for that
    // At its end (or failure) the stream is marked exhausted, and the next
    // round closes the connection.
    (void)connection.input().fillMore();
  }
}

}  // namespace encore
