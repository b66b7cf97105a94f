#include "server/listener/connection.h"

#include <cxxabi.h>

#include <memory>

#include "common/app_log.h"
#include "common/stack_text.h"
#include "common/throw_trace.h"
#include "server/listener/body_readers.h"
#include "server/listener/connection_reply.h"
#include "server/listener/input_buffer.h"
#include "server/listener/output_buffer.h"
#include "server/listener/request_head.h"
#include "server/listener/server_replies.h"

namespace encore {
namespace {

// How long a closing connection waits for the peer, so that unread input
// does not turn into a reset that destroys the reply in flight.
constexpr std::chrono::milliseconds kLinger{500};
// Stack text in the panic entry is cut to this size.
constexpr size_t kMaxStackText = 65536;
// OPTIONS * reads at most this much of a body, as a cheap guard.
constexpr size_t kOptionsBodyLimit = 4096;

std::unique_ptr<ConnectionBody> bodyFor(const Request& request, const HeadInfo& info, InputBuffer& input) {
  if (info.Chunked) return std::make_unique<ChunkedBody>(input);
  if (request.ContentLength > 0) return std::make_unique<FixedLengthBody>(input, request.ContentLength);
  return std::make_unique<EmptyBody>();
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
  reply.markRequestTooLarge();
}

// Logs a failure that escaped the handler, with the frames of the throw
// (or, failing that, of this catch). Called inside the catch block.
void logPanic(const std::string& peer, const std::string& what) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::vector<uintptr_t> frames = type != nullptr ? framesOfThrow(*type, nullptr) : std::vector<uintptr_t>{};
  if (frames.empty()) frames = framesHere();
  std::string text = formatStackText(symbolizeFrames(frames));
  if (text.size() > kMaxStackText) text.resize(kMaxStackText);
  appLog("http: panic serving " + peer + ": " + what + "\n" + text);
}

// Skips a stray CR LF that some clients send after a POST body.
void skipLineEndsAfterPost(InputBuffer& input) {
  std::string_view ahead = input.peek(4);
  size_t skip = 0;
  while (skip < ahead.size() && (ahead[skip] == '\r' || ahead[skip] == '\n')) ++skip;
  input.discard(skip);
}

}  // namespace

ConnectionOutcome serveConnection(ByteStream& stream, RequestHandler& handler, ConnectionState& state,
                                  const ConnectionOptions& options) {
  InputBuffer input(stream);
  OutputBuffer output(stream);
  const std::string peer = stream.peerAddress();
  std::string& lastMethod = state.LastMethod;

  for (;;) {
    if (input.buffered() == 0) {
      input.compact();  // idle connections hold no buffer
      if (options.IdleAfter.count() > 0 && !input.awaitInput(options.IdleAfter)) {
        input.compact();
        return ConnectionOutcome::Idle;
      }
    }
    if (lastMethod == "POST") skipLineEndsAfterPost(input);

    Request request;
    HeadInfo info;
    if (auto failure = readRequestHead(input, request, info)) {
      if (failure->FailureKind == HeadFailure::Kind::Closed) return ConnectionOutcome::Closed;
      if (output.append(serverErrorReply(*failure))) (void)output.flush();
      stream.closeGracefully(kLinger);
      return ConnectionOutcome::Closed;
    }
    lastMethod = request.Method;
    request.RemoteAddr = peer;
    std::unique_ptr<ConnectionBody> body = bodyFor(request, info, input);
    request.Body = body.get();
    ConnectionReply reply(output, request, info, *body);
    if (info.ExpectContinue) body->onFirstRead([&reply] { reply.sendContinueIfWanted(); });

    if (info.ExpectationFailed) {
      reply.headers().set("Connection", "close");
      reply.writeHeader(417);
    } else if (request.Method == "OPTIONS" && request.Target == "*") {
      serveOptionsStar(request, reply);
    } else {
      try {
        handler.serve(request, reply);
      } catch (const std::exception& failure) {
        logPanic(peer, failure.what());
        return ConnectionOutcome::Closed;
      } catch (...) {
        logPanic(peer, "unknown exception");
        return ConnectionOutcome::Closed;
      }
    }
    reply.finish();
    if (!reply.keepConnection()) {
      stream.closeGracefully(kLinger);
      return ConnectionOutcome::Closed;
    }
  }
}

}  // namespace encore
