// The request head parser on its own: request line, header block and the
// framing and connection decisions, for every head in the input in turn
// (as pipelined requests arrive), until the first failure. The first head
// is parsed three times: at once, resumed as its bytes arrive one at a
// time, and whole but a few fields' worth of work a call, as the event loop
// takes in a head of many fields; all must give the same answer, and the
// last the same fields.
//
// Properties of a head that parses: the method is a token; the version is
// 1.x, or 2.0 only for the HTTP/2 preface; Host and Transfer-Encoding have
// been moved out of the header map; a chunked body has no length and any
// other body a length of 0 or more; names are tokens and values hold no
// control byte but tab; an authority from the target holds only host bytes
// and no user information, and becomes the Host; 100-continue and 417
// never come together. A failed
// head yields a server reply that starts with "HTTP/1.1 " and whose header
// block ends once.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "server/http1/head_parser.h"
#include "server/http1/head_rules.h"
#include "server/http1/server_replies.h"

namespace encore::fuzz {
namespace {

// The largest number of heads parsed from one input; each is at least a few
// bytes, so this is never reached by inputs of a sensible length.
constexpr int kMaxHeads = 1000;

bool isTokenText(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isHostByte(unsigned char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

void checkParsedHead(const Request& request, const HeadInfo& info) {
  fuzzRequire(isTokenText(request.Method), "a method that is not a token was accepted");
  const bool preface = request.ProtoMajor == 2 && request.ProtoMinor == 0 && request.Method == "PRI";
  fuzzRequire(request.ProtoMajor == 1 || preface, "a version other than 1.x was accepted");
  fuzzRequire(!request.Headers.contains("Host"), "Host was left in the header map");
  fuzzRequire(!request.Headers.contains("Transfer-Encoding"), "Transfer-Encoding was left in the header map");
  if (info.Chunked) {
    fuzzRequire(request.ContentLength == -1, "a chunked body has a length");
    fuzzRequire(request.TransferEncoding == std::vector<std::string>{"chunked"}, "chunked without its coding");
  } else {
    fuzzRequire(request.ContentLength >= 0, "a body without coding has no length");
  }
  fuzzRequire(!(info.ExpectContinue && info.ExpectationFailed), "both 100-continue and 417");
  for (const auto& [name, values] : request.Headers) {
    fuzzRequire(isTokenText(name), "a header name that is not a token was accepted");
    for (const auto& value : values) {
      fuzzRequire(!hasControlByte(value), "a header value with a control byte was accepted");
    }
  }
  fuzzRequire(!hasControlByte(request.Host), "a Host with a control byte was accepted");
  if (!request.Authority.empty()) {
    fuzzRequire(request.Host == request.Authority, "the Host is not the target's authority");
    for (unsigned char c : request.Authority) {
      fuzzRequire(isHostByte(c), "an authority with a byte no host may hold");
    }
  }
}

void checkFailureReply(const HeadFailure& failure) {
  const std::string reply = serverErrorReply(failure);
  fuzzRequire(reply.starts_with("HTTP/1.1 "), "a server error reply does not start with HTTP/1.1");
  const size_t headEnd = reply.find("\r\n\r\n");
  fuzzRequire(headEnd != std::string::npos, "a server error reply has no end of head");
  const std::string_view head = std::string_view(reply).substr(0, headEnd);
  for (size_t i = 0; i < head.size(); ++i) {
    const bool lineEnd = head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
    if (lineEnd) {
      ++i;
      continue;
    }
    fuzzRequire(head[i] != '\r' && head[i] != '\n', "a server error reply has a broken head line");
  }
}

// The same head, fed a byte more each time with the scan resumed.
HeadParse parseBytewise(std::string_view data, Request& request) {
  HeadScan scan;
  for (size_t length = 1; length < data.size(); ++length) {
    Request partial;
    HeadParse parse = parseRequestHead(data.substr(0, length), partial, &scan);
    if (parse.State != HeadParse::Outcome::Incomplete) {
      request = std::move(partial);
      return parse;
    }
  }
  return parseRequestHead(data, request, &scan);
}

// The same head, whole, taken in `work` fields' worth a call.
HeadParse parseInPieces(std::string_view data, Request& request, size_t work) {
  HeadScan scan;
  HeadParse parse;
  do {
    parse = parseRequestHead(data, request, &scan, work);
  } while (parse.State == HeadParse::Outcome::Paused);
  return parse;
}

}  // namespace

void fuzzRequestHead(std::string_view data) {
  for (int i = 0; i < kMaxHeads && !data.empty(); ++i) {
    Request request;
    const HeadParse parse = parseRequestHead(data, request);
    if (i == 0) {
      Request again;
      const HeadParse bytewise = parseBytewise(data, again);
      // Byte by byte, a malformed request line may be refused before a
      // later line would have been looked at; otherwise the answers agree.
      fuzzRequire(bytewise.State == parse.State || parse.Failure.FailureKind == HeadFailure::Kind::BadRequest ||
                      bytewise.Failure.FailureKind == HeadFailure::Kind::BadRequest,
                  "resuming the parse changes its answer");
      if (parse.State == HeadParse::Outcome::Complete && bytewise.State == parse.State) {
        fuzzRequire(bytewise.Consumed == parse.Consumed, "resuming the parse changes the head's length");
        fuzzRequire(again.Target == request.Target, "resuming the parse changes the target");
      }
      Request inPieces;
      const HeadParse pieces = parseInPieces(data, inPieces, 1 + data.size() % 5);
      fuzzRequire(pieces.State == parse.State && pieces.Consumed == parse.Consumed &&
                      pieces.InvalidName == parse.InvalidName && pieces.InvalidValue == parse.InvalidValue,
                  "taking the fields in piece by piece changes the answer");
      if (parse.State == HeadParse::Outcome::Complete) {
        fuzzRequire(std::equal(inPieces.Headers.begin(), inPieces.Headers.end(), request.Headers.begin(),
                               request.Headers.end()),
                    "taking the fields in piece by piece changes them");
      }
    }
    if (parse.State == HeadParse::Outcome::Incomplete) return;
    if (parse.State == HeadParse::Outcome::Failed) {
      checkFailureReply(parse.Failure);
      return;
    }
    HeadInfo info;
    if (auto failure = classifyRequestHead(request, parse, info)) {
      checkFailureReply(*failure);
      return;
    }
    checkParsedHead(request, info);
    data.remove_prefix(parse.Consumed);
  }
}

}  // namespace encore::fuzz
