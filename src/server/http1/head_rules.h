// What a parsed request head asks of the connection: how its body is framed,
// whether its Host is acceptable, whether it waits for "100 Continue", and
// whether the connection may carry another request. A pure step between the
// parser (head_parser.h) and the connection, so that every rule is tested by
// a table without a stream.
#pragma once

#include <optional>
#include <string_view>

#include "server/http/request.h"
#include "server/http1/head_parser.h"

namespace encore {

// What the connection needs beyond the request itself.
struct HeadInfo {
  bool ExpectContinue = false;     // "100-continue" on an HTTP/1.1 request with a body
  bool ExpectationFailed = false;  // an Expect value other than "100-continue": answer 417
  bool WantsClose = false;         // Connection: close, HTTP/1.0 without keep-alive, or the HTTP/2 preface
  bool WantsHttp10KeepAlive = false;
  bool Chunked = false;
  // Transfer-Encoding on an HTTP/1.0 request. The header is ignored and the
  // body framed by its Content-Length (or taken as empty), but a proxy in
  // front that honours the coding would see the next request start
  // elsewhere than we do: nothing more is read from such a connection.
  bool FramingInDoubt = false;
  bool AtLeast11 = true;  // HTTP/1.1 or later: replies begin "HTTP/1.1 "
};

// Applies the head rules to a request fresh from parseRequestHead (`parse`
// being that call's Complete answer). On success fills `info` and finishes
// `request`: ContentLength and TransferEncoding settled, Host moved out of
// the headers into Host, Transfer-Encoding dropped from the headers. Answers
// the failure that the server must reply with otherwise.
std::optional<HeadFailure> classifyRequestHead(Request& request, const HeadParse& parse, HeadInfo& info);

// Whether the comma-separated `value` holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace encore
