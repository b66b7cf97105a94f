// The request head as bytes become a Request: a pure, resumable parser in
// the manner of a "consumed / incomplete / error" contract. It never reads a
// socket and never blocks; the caller owns the buffer and feeds it again when
// more bytes have arrived. Deciding what the parsed head asks of the
// connection (framing, Host, Expect, keep-alive) is a separate step
// (head_rules.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/request.h"

namespace encore {

// Request line and headers together, line ends included.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// Why a head could not be turned into a request. Every kind is answered by
// one of the server's own replies (server_replies.h).
struct HeadFailure {
  enum class Kind {
    TooLarge,           // 431
    UnsupportedCoding,  // 501 "Unsupported transfer encoding"
    StatusError,        // "HTTP/1.1 <code> <reason>: <text>"
    BadRequest,         // plain "400 Bad Request"
  };
  Kind FailureKind = Kind::BadRequest;
  int Status = 400;
  std::string Text;  // for StatusError
};

struct HeadParse {
  enum class Outcome { Complete, Incomplete, Failed };
  Outcome State = Outcome::Incomplete;
  size_t Consumed = 0;  // Complete: bytes of the head, its empty line included
  HeadFailure Failure;  // Failed
  // Complete: a header name with a byte outside the token set, or a value
  // with a control byte. The head is still parsed; which reply such a head
  // gets depends on checks that come first (head_rules.h).
  bool InvalidName = false;
  bool InvalidValue = false;
};

// Parses the request head at the front of `bytes` into `request` (method,
// target and its parts, version, headers in arrival order; Host and the
// framing headers stay among the headers for the rules to read). The host of
// an absolute-form or CONNECT target is split off but not judged: the rules
// hold it to the grammar of the Host header.
//
// Answers Incomplete while the head has not ended, Failed with TooLarge once
// 1052672 bytes hold no end of head, and Failed with BadRequest for a
// malformed request line (as soon as that line is complete) or header line.
// How far earlier calls on the same growing buffer got, so that a head that
// trickles in byte by byte is scanned once rather than once per byte.
struct HeadScan {
  size_t Searched = 0;              // bytes already searched for the end
  bool RequestLineChecked = false;  // the request line ended and parsed
};

// `scan`, when given, must belong to the same buffer and start empty (reset
// it after a Complete or Failed answer).
HeadParse parseRequestHead(std::string_view bytes, Request& request, HeadScan* scan = nullptr);

}  // namespace encore
