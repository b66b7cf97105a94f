// Conditional requests: the If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range tests against the file's modification time
// and the reply's "Etag", evaluated in the order that HTTP/1.1 prescribes
// (RFC 9110, section 13.2.2), and the 304 reply.
//
// The service itself never sets an "Etag", so on its replies no entity tag
// ever matches; the tests still compare tags properly for replies whose
// earlier stages set one.
#pragma once

#include <string>
#include <string_view>

#include "delivery/last_modified.h"
#include "server/http/header_map.h"
#include "server/http/request.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// The result of one precondition test. conditionNone: the header is absent
// or empty, or the test does not apply to the request's method.
enum ConditionResult { conditionNone, conditionTrue, conditionFalse };

// An entity tag at the front of a text, and the text after it.
struct EntityTagScan {
  std::string_view Tag;   // with its quotes and any "W/"; empty when there is none
  std::string_view Rest;  // what follows the closing quote
};

// After trimming spaces, tabs, CR and LF at both ends: an optional "W/", a
// double quote, bytes 0x21, 0x23-0x7E or 0x80-0xFF, and a double quote.
// Anything else gives an empty Tag.
EntityTagScan scanEntityTag(std::string_view text);

// Strong comparison: equal byte for byte, and not a weak tag.
bool isStrongMatch(std::string_view tag, std::string_view replyTag);
// Weak comparison: equal once a leading "W/" is removed from each.
bool isWeakMatch(std::string_view tag, std::string_view replyTag);

// The single tests. `replyHeaders` supplies the reply's "Etag" (its first
// value, or empty); `modified` is the file's modification time.
ConditionResult checkIfMatch(const Request& request, const HeaderMap& replyHeaders);
ConditionResult checkIfUnmodifiedSince(const Request& request, FileTime modified);
ConditionResult checkIfNoneMatch(const Request& request, const HeaderMap& replyHeaders);
// GET and HEAD only; conditionNone for every other method.
ConditionResult checkIfModifiedSince(const Request& request, FileTime modified);
// GET and HEAD only; conditionNone for every other method.
ConditionResult checkIfRange(const Request& request, const HeaderMap& replyHeaders, FileTime modified);

enum class PreconditionVerdict {
  Proceed,             // serve the file (or the EffectiveRange of it)
  PreconditionFailed,  // answer 412, headers as they are (Last-Modified stays)
  NotModified,         // answer 304 (sendNotModified)
};

struct PreconditionOutcome {
  PreconditionVerdict Verdict = PreconditionVerdict::Proceed;
  // The Range value to honour when proceeding: the request's, or empty when
  // If-Range failed.
  std::string EffectiveRange;
};

// Runs the tests in order and decides; the caller acts. A failed If-Match or
// If-Unmodified-Since, and a failed If-None-Match on a method other than GET
// and HEAD, give PreconditionFailed; a failed If-None-Match or
// If-Modified-Since on GET or HEAD gives NotModified.
PreconditionOutcome evaluatePreconditions(const Request& request, const HeaderMap& replyHeaders, FileTime modified);

// 304: removes "Content-Type", "Content-Length" and "Content-Encoding", and
// "Last-Modified" too when the reply has a non-empty "Etag" (the tag is then
// the better validator), and records the status. No body.
void sendNotModified(ReplyWriter& reply);

}  // namespace encore
