// Parsing the request line and the header block of an HTTP/1.x request, with
// the checks that decide whether the server answers the request itself.
#pragma once

#include <optional>
#include <string>

#include "server/http/request.h"
#include "server/listener/input_buffer.h"

namespace encore {

// Request line and headers together, line ends included.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// Why a head could not be turned into a request.
struct HeadFailure {
  enum class Kind {
    Closed,            // the peer went away or the read failed: no reply
    TooLarge,          // 431
    UnsupportedCoding, // 501 "Unsupported transfer encoding"
    StatusError,       // "HTTP/1.1 <code> <reason>: <text>"
    BadRequest,        // plain "400 Bad Request"
  };
  Kind FailureKind = Kind::BadRequest;
  int Status = 400;
  std::string Text;  // for StatusError
};

// What the connection needs beyond the request itself.
struct HeadInfo {
  bool ExpectContinue = false;      // "100-continue" on an HTTP/1.1 request with a body
  bool ExpectationFailed = false;   // any other non-empty Expect: answer 417
  bool WantsClose = false;          // Connection: close, or the HTTP/2 preface
  bool WantsHttp10KeepAlive = false;
  bool Chunked = false;
};

// Reads and parses one request head. Returns nothing on success, with
// `request` holding everything but Body and RemoteAddr, and `info` the rest.
std::optional<HeadFailure> readRequestHead(InputBuffer& input, Request& request, HeadInfo& info);

// Whether the comma-separated `value` holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace encore
