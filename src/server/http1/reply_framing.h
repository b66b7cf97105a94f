// How a reply is framed: a pure decision, taken once when the reply head goes
// out, from the reply's status and headers, the request's method and
// version, how much of the body the handler has produced, and what became of
// an unread request body. The head writer (connection_reply.cc) only writes
// what the plan says; a table of cases tests the plan without a stream.
//
//   - A reply whose handler has finished with its whole body in the reply
//     buffer gets an exact Content-Length ("Content-Length: 0" when empty).
//   - A longer body streams: chunked on HTTP/1.1, delimited by the end of
//     the connection on HTTP/1.0, unless the handler declared a length.
//   - 1xx, 204 and 304 replies carry no body, no Content-Length and no
//     Transfer-Encoding (304 no Content-Type either); HEAD replies no body.
//   - The server's own lines follow the handler's: Date, Content-Length,
//     Content-Type (sniffed when the handler set none), Connection,
//     Transfer-Encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace encore {

// What is known when the reply head goes out.
struct ReplyFacts {
  int Status = 200;
  bool IsHead = false;      // a HEAD request
  bool AtLeast11 = true;    // an HTTP/1.1 request (else HTTP/1.0)
  bool WantsClose = false;  // the request asked to close, or is HTTP/1.0 without keep-alive
  bool WantsHttp10KeepAlive = false;
  bool HandlerDone = false;     // the handler has returned
  size_t BufferedBody = 0;      // body bytes held back so far
  int64_t DeclaredLength = -1;  // the handler's valid Content-Length, or -1
  std::string_view Coding;      // the handler's Transfer-Encoding, "" for none
  std::string_view Connection;  // the handler's first Connection value
  bool HasConnection = false;
  bool HasContentType = false;
  bool HasContentEncoding = false;
  bool Closing = false;  // the connection already has to close
  // The request's framing may be read otherwise by a proxy (HeadInfo): the
  // reply says "Connection: close", and the connection closes after it.
  bool FramingInDoubt = false;
};

// What became of a request body the handler left unread.
enum class UnreadBody {
  Settled,     // nothing was left, or the rest was drained
  TooBig,      // too much is left to drain: "Connection: close"
  Unreliable,  // what is left cannot be trusted (never read after 100-continue,
               // given up by the handler, a failed read): close quietly
};

enum class BodyFraming { None, Length, Chunked, UntilClose };

struct ReplyFraming {
  BodyFraming Framing = BodyFraming::None;
  int64_t Length = -1;              // the body length a Length framing announces
  bool AddContentLength = false;    // the server writes "Content-Length: <Length>"
  bool SniffContentType = false;    // the server writes a sniffed Content-Type
  std::string_view ConnectionLine;  // the server's Connection value, "" for none
  bool AddChunked = false;          // the server writes "Transfer-Encoding: chunked"
  // Handler headers that are not written.
  bool DropContentLength = false;
  bool DropTransferEncoding = false;
  bool DropContentType = false;
  bool DropConnection = false;
  bool CloseAfter = false;       // the connection ends after this reply
  bool RequestTooLarge = false;  // the unread body was too big to drain
};

// Whether the connection closes after the reply whatever the request body
// holds; an unread body is then not worth draining.
bool closesRegardless(const ReplyFacts& facts);

ReplyFraming planReplyFraming(const ReplyFacts& facts, UnreadBody unread);

}  // namespace encore
