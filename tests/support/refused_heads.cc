/*
 * Builds a table of HTTP/1 request heads that must be refused, each with a short name, the exact
 * bytes of the request and the exact reply expected. Small helpers put the replies together, so
 * that the fixed headers are the same in every row. The status tells the kind of refusal: 400 for
 * a head that breaks the grammar, 501 for a transfer coding other than a lone chunked, 505 for a
 * well-formed version that is not served and 431 for a head that is too long. The table is built
 * anew on each call.
 */
#include "support/refused_heads.h"

namespace encore::testing_support {
namespace {

using namespace std::string_literals;

// The listener's own replies carry no Date and always close.
const std::string kServerHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status comes without the HTTP version and without a line end, because kServerHeaders opens
// with the CRLF that ends the status line and closes with the empty line before the body. No
// Content-Length is sent: the body ends where the connection does, as Connection: close announces.
std::string serverReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + kServerHeaders + body;
}

// "400 Bad Request" with the reason in both the status line and the body.
std::string badRequest(const std::string& reason) {
  // A bad header name, a bad value and a missing or malformed host are refused with their reason.
  // Two Host lines are not: they get the plain 400, as do faults in the line structure, so the two
  // kinds of reply cannot be swapped in the table.
  return serverReply("400 Bad Request: " + reason, "400 Bad Request: " + reason);
}

// The request line and header block may hold this many bytes in all.
constexpr size_t kHeadLimit = 1048576 + 4096;

}  // namespace

// Requests that contain a NUL byte are written with the s suffix, which keeps the literal's full
// length; read as a C string, the request would end at the first NUL. The vertical tab case is
// split into two literals because a hex escape takes in every hex digit after it, and the c of
// chunked is one. The other escapes are followed by characters that are not hex digits, so they
// need no split.
std::vector<RefusedHead> refusedHeads() {
  const std::string k400 = serverReply("400 Bad Request", "400 Bad Request");
  // The one reply here whose body differs from its status line. The cases also fix what is judged
  // before the coding: a Content-Length beside Transfer-Encoding, or a folded line, gives 400 even
  // where the coding is chunked or unsupported, and a space before the colon makes the name
  // invalid. An empty coding still counts as an unsupported one.
  const std::string k501 = serverReply("501 Not Implemented", "Unsupported transfer encoding");
  // Meant for versions that have the right form, such as HTTP/2.0 or HTTP/0.9. HTTP/1.10 and
  // http/1.1 do not have the form of HTTP, a digit, a dot and a digit, so they get the plain 400.
  const std::string k505 = serverReply("505 HTTP Version Not Supported: unsupported protocol version",
                                       "505 HTTP Version Not Supported: unsupported protocol version");
  // Where a head has two faults, the reply shows which is found first: GET alone has no version
  // and no Host, yet expects the plain 400 and not the missing Host reason. GET / with a single
  // line end has no empty line after it, so it must be refused on its request line, without
  // waiting for more. In the last case the value alone fills the limit of 1048576 + 4096 = 1052672
  // bytes, and the 32 bytes around it take the head over.
  return {
      // Content-Length against Transfer-Encoding, in either order.
      {"length then coding",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", k400},
      {"coding then length",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", k400},
      // Content-Length forms that two parsers could read differently.
      {"length repeated with one value",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", k400},
      {"length repeated with two values",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", k400},
      {"signed length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", k400},
      {"negative length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\nhello", k400},
      {"length list", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", k400},
      {"length with a space inside", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5 5\r\n\r\nhello", k400},
      {"hexadecimal length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", k400},
      {"empty length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\nhello", k400},
      {"length beyond 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", k400},
      // Transfer-Encoding must be "chunked" alone, on one line.
      {"unsupported coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", k501},
      {"coding after chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", k501},
      {"chunked on two lines",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", k501},
      {"xchunked", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", k501},
      {"identity", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nhello", k501},
      {"empty coding", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n0\r\n\r\n", k501},
      {"vertical tab before chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \x0b"
       "chunked\r\n\r\n0\r\n\r\n",
       k501},
      {"space before the colon", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
       badRequest("invalid header name")},
      // Line structure.
      {"line folded with a space", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", k400},
      {"line folded with a tab", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", k400},
      {"folded Transfer-Encoding",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n0\r\n\r\n", k400},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", k400},
      {"bare CR ends no line", "GET /health HTTP/1.1\rHost: x\r\n\r\n", k400},
      {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"request line of one word", "GET\r\n\r\n", k400},
      {"doubled space in the request line", "GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"space before the line end", "GET /health HTTP/1.1 \r\nHost: x\r\n\r\n", k400},
      // Header names and values.
      {"space in a name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", badRequest("invalid header name")},
      {"NUL in a name", "GET /health HTTP/1.1\r\nHost: x\r\nX\0Y: 1\r\n\r\n"s, badRequest("invalid header name")},
      {"non-ASCII name", "GET /health HTTP/1.1\r\nHost: x\r\n\xc3\xa9: 1\r\n\r\n", badRequest("invalid header name")},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", badRequest("invalid header value")},
      {"NUL in a value", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, badRequest("invalid header value")},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fz\r\n\r\n", badRequest("invalid header value")},
      {"escape in a value", "GET /health HTTP/1.1\r\nHost: x\r\nX: \x1b[31mred\r\n\r\n",
       badRequest("invalid header value")},
      // Host.
      {"missing Host", "GET /health HTTP/1.1\r\n\r\n", badRequest("missing required Host header")},
      {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", badRequest("malformed Host header")},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", badRequest("malformed Host header")},
      {"NUL in Host", "GET /health HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, badRequest("malformed Host header")},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", k400},
      // The host of an absolute-form or CONNECT target, held to the Host
      // header's grammar whatever the Host header says.
      {"letter in an IPv6 literal", "GET http://[::1x]/health HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest("malformed Host header")},
      {"broken escape in the host", "GET http://a%zz/health HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest("malformed Host header")},
      {"unclosed IPv6 literal", "GET http://[::1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest("malformed Host header")},
      {"port that is no number", "GET http://x:http/health HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest("malformed Host header")},
      {"brace in the host", "GET http://x{y}/health HTTP/1.1\r\nHost: x\r\n\r\n", badRequest("malformed Host header")},
      {"port without a host", "GET http://:80/health HTTP/1.1\r\nHost: x\r\n\r\n", badRequest("malformed Host header")},
      {"CONNECT to a broken authority", "CONNECT [::1:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       badRequest("malformed Host header")},
      // Methods and versions.
      {"invalid method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"NUL in the method", "G\0T /health HTTP/1.1\r\nHost: x\r\n\r\n"s, k400},
      {"version with two minor digits", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", k400},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", k400},
      {"HTTP/0.9 request line", "GET /\r\n", k400},
      {"HTTP/0.9 version", "GET /health HTTP/0.9\r\nHost: x\r\n\r\n", k505},
      {"HTTP/2.0 version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", k505},
      {"HTTP/3.0 version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", k505},
      // Targets that do not parse.
      {"escape with letters", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"escape cut short at the end", "GET /health% HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"escape with one digit", "GET /health%2 HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"relative target", "GET health HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"NUL in the target", "GET /hea\0lth HTTP/1.1\r\nHost: x\r\n\r\n"s, k400},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"scheme without authority", "GET http:/health HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"broken escape in the user information", "GET http://%zz@x/health HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      // A header block over its limit.
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kHeadLimit, 'v') + "\r\n\r\n",
       serverReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
  };
}

}  // namespace encore::testing_support
