// The request head as bytes become a Request: a pure, resumable parser in
// the manner of a "consumed / incomplete / error" contract. It never reads a
// socket and never blocks; the caller owns the buffer and feeds it again when
// more bytes have arrived. Deciding what the parsed head asks of the
// connection (framing, Host, Expect, keep-alive) is a separate step
// (head_rules.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // Paused: the head has ended, but taking in its fields took more than
  // the work allowed; call again, with the same scan, to go on with them.
  // No further bytes are needed for that.
  enum class Outcome { Complete, Incomplete, Failed, Paused };
  Outcome State = Outcome::Incomplete;
  size_t Consumed = 0;  // Complete: bytes of the head, its empty line included
  HeadFailure Failure;  // Failed
  // Complete: a header name with a byte outside the token set, or a value
  // with a control byte. The head is still parsed; which reply such a head
  // gets depends on checks that come first (head_rules.h).
  bool InvalidName = false;
  bool InvalidValue = false;
};

// One header line of a whole head as the parser sorts them: where the line
// starts in the head, how long its name is, and the first eight bytes of
// the name in canonical form as one number, which settles most comparisons
// without looking at the name itself.
struct HeadLine {
  uint64_t Key = 0;
  uint32_t Start = 0;
  uint32_t NameLength = 0;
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

  // The rest is the parser's own: how far it got with the fields of a head
  // whose end it has found. Their lines are read into Lines, sorted by
  // name (a merge sort, stable, that can stop between any two steps), and
  // added to the request in that order, merging the values of a name.
  enum class Stage : uint8_t { Searching, Reading, Sorting, Counting, Adding };
  Stage At = Stage::Searching;
  size_t End = 0;    // the head's length, once found
  size_t Next = 0;   // Reading: where the next line starts; else the next of Lines to do
  size_t Width = 0;  // Sorting: the length of the sorted runs being merged in pairs
  size_t Left = 0;   // Sorting: the cursors in the pair of runs being merged
  size_t Right = 0;
  size_t Names = 0;  // Counting: the distinct names so far
  bool InvalidName = false;
  bool InvalidValue = false;
  std::vector<HeadLine> Lines;
  std::vector<HeadLine> Merged;  // Sorting: where a pass over Lines merges to
};

// Work without bound: the whole head in one call.
inline constexpr size_t kWholeHead = SIZE_MAX;

// `scan`, when given, must belong to the same buffer and start empty (reset
// it after a Complete or Failed answer).
//
// With a scan, `work` bounds what one call does with the fields of a head
// whose end has come: about that many fields' worth (a line read, a line
// placed by one pass of the sort, a field added), after which it answers
// Paused. A caller that serves other clients in between (the event loop)
// so keeps a head of a hundred thousand fields from holding them up for
// the tens of milliseconds it takes in all. The answer, once Complete or
// Failed, is the same whatever the work allowed.
HeadParse parseRequestHead(std::string_view bytes, Request& request, HeadScan* scan = nullptr,
                           size_t work = kWholeHead);

}  // namespace encore
