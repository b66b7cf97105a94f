#include "server/http1/head_rules.h"

#include "common/ascii.h"
#include "server/http/content_length.h"
#include "server/http/host_syntax.h"

namespace encore {
namespace {

HeadFailure badRequest() { return HeadFailure{HeadFailure::Kind::BadRequest, 400, ""}; }
HeadFailure statusError(int status, std::string text) {
  return HeadFailure{HeadFailure::Kind::StatusError, status, std::move(text)};
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (equalsIgnoringAsciiCase(trimHttpSpace(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

std::optional<HeadFailure> classifyRequestHead(Request& request, const HeadParse& parse, HeadInfo& info) {
  const bool http2Preface =
      request.ProtoMajor == 2 && request.ProtoMinor == 0 && request.Method == "PRI" && request.Target == "*";
  const bool atLeast11 = request.ProtoMajor > 1 || (request.ProtoMajor == 1 && request.ProtoMinor >= 1);

  // The fields the rules read, found in one pass.
  const auto [lengths, codings, hosts, expects, connections] =
      request.Headers.findEach("Content-Length", "Transfer-Encoding", "Host", "Expect", "Connection");

  /* body framing */
  if (lengths != nullptr) {
    if (lengths->size() != 1) return badRequest();
    auto length = parseContentLength(lengths->front());
    if (!length) return badRequest();
    request.ContentLength = *length;
  }
  if (codings != nullptr) {
    HeaderMap::Values values = *codings;
    request.Headers.remove("Transfer-Encoding");  // `codings` points nowhere from here
    if (atLeast11) {
      if (values.size() != 1 || !equalsIgnoringAsciiCase(values.front(), "chunked")) {
        return HeadFailure{HeadFailure::Kind::UnsupportedCoding, 501, ""};
      }
      // A length next to a coding is how requests get smuggled past a
      // proxy that reads the other one: refuse the pair.
      if (lengths != nullptr) return badRequest();
      request.TransferEncoding = {"chunked"};
      request.ContentLength = -1;
      info.Chunked = true;
    } else {
      info.FramingInDoubt = true;
    }
  }
  if (http2Preface) {
    request.ContentLength = 0;
    info.Chunked = false;
  }

  /* protocol and host */
  if (request.ProtoMajor != 1 && !http2Preface) return statusError(505, "unsupported protocol version");
  if (atLeast11 && hosts == nullptr && !http2Preface && request.Method != "CONNECT") {
    return statusError(400, "missing required Host header");
  }
  if (hosts != nullptr && hosts->size() > 1) return badRequest();
  std::string hostHeader;
  if (hosts != nullptr) {
    hostHeader = hosts->front();
    if (!isValidHostValue(hostHeader)) return statusError(400, "malformed Host header");
  }
  // The host of an absolute-form or CONNECT target stands in for the Host
  // header, so it is held to the same grammar and refused with the same
  // reply: "http://[::1x]/" must not be served where "Host: [::1x]" is not.
  if (!isValidHostValue(request.Authority)) return statusError(400, "malformed Host header");
  if (parse.InvalidName) return statusError(400, "invalid header name");
  if (parse.InvalidValue) return statusError(400, "invalid header value");
  // Pointers into the map end here: Host leaves it.
  const std::string_view expect =
      expects == nullptr || expects->empty() ? std::string_view() : std::string_view(expects->front());
  bool close = false;
  bool keepAlive = false;
  bool firstSaysKeepAlive = false;
  if (connections != nullptr) {
    for (const auto& value : *connections) {
      close = close || hasToken(value, "close");
      keepAlive = keepAlive || hasToken(value, "keep-alive");
    }
    firstSaysKeepAlive = !connections->empty() && hasToken(connections->front(), "keep-alive");
  }
  if (hosts != nullptr) request.Headers.remove("Host");
  request.Host = request.Authority.empty() ? std::move(hostHeader) : request.Authority;

  /* connection management */
  // "100-continue" matters only where a body will follow; without one the
  // request is served as it is, and no interim reply is sent.
  if (hasToken(expect, "100-continue")) {
    info.ExpectContinue = atLeast11 && request.ContentLength != 0;
  } else if (!expect.empty()) {
    info.ExpectationFailed = true;
  }
  const bool http10 = request.ProtoMajor == 1 && request.ProtoMinor == 0;
  info.WantsClose = close || http2Preface || (http10 && !keepAlive);
  info.WantsHttp10KeepAlive = http10 && firstSaysKeepAlive;
  info.AtLeast11 = atLeast11;
  return std::nullopt;
}

}  // namespace encore
