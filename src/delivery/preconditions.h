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

// The If-Modified-Since test, which the directory reply uses on its own.
// `modified` is the file's modification time. GET and HEAD only;
// conditionNone for every other method.
ConditionResult checkIfModifiedSince(const Request& request, FileTime modified);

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
