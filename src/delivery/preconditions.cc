/*
 * Reduces a request's conditional headers to one verdict: proceed, 304 or 412.
 * evaluatePreconditions runs the tag tests ahead of the date tests they outrank and stops as soon
 * as one settles the request. Tag lists go through walkTagList, which takes one tag at a time from
 * scanEntityTag. The tests only read, so an Etag has to be among the reply headers before
 * evaluation; sendNotModified alone changes the reply, and calling it is left to the caller.
 */
#include "delivery/preconditions.h"
#include "delivery/preconditions_internal.h"

#include "common/ascii.h"
#include "common/service_counters.h"
#include "server/http/http_date.h"

namespace encore {
namespace {

// Leaves out 0x22, the quote that ends a tag, but allows the comma, so a tag list cannot simply be
// split at commas.
bool isEntityTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string_view withoutWeakPrefix(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// The range stays empty because neither a 304 nor a 412 sends any part of the file.
PreconditionOutcome settled(PreconditionVerdict verdict) { return {.Verdict = verdict, .EffectiveRange = {}}; }

bool isGetOrHead(const Request& request) { return request.Method == "GET" || request.Method == "HEAD"; }

// What a walk over an If-Match or If-None-Match list found.
enum class ListMatch { Exhausted, Wildcard, Matched };

// Walks a comma-separated list of entity tags until "*", a tag that
// `matches` accepts, or the end of the usable list (nothing left, or text
// that is not a tag).
template <class Matcher>
ListMatch walkTagList(std::string_view list, Matcher matches) {
  // Each pass returns or shortens the list, so the walk ends.
  for (;;) {
    list = trimLinearSpace(list);
    if (list.empty()) return ListMatch::Exhausted;
    // Commas are skipped one by one, so empty elements such as in ",, \"a\"" do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return ListMatch::Wildcard;
    EntityTagScan scan = scanEntityTag(list);
    // Malformed text ends the walk: tags before it have been tried, those after it are not looked
    // at.
    if (scan.Tag.empty()) return ListMatch::Exhausted;
    if (matches(scan.Tag)) return ListMatch::Matched;
    list = scan.Rest;
  }
}

}  // namespace

EntityTagScan scanEntityTag(std::string_view text) {
  text = trimLinearSpace(text);
  size_t start = text.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, as start is 2 only when those two bytes exist. Two more are
  // needed for the quotes.
  if (text.size() - start < 2 || text[start] != '"') return {};
  for (size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For W/"a", "b" the closing quote is at i = 4: Tag is W/"a" and Rest begins at the comma.
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    if (!isEntityTagByte(c)) return {};
  }
  return {};
}

bool isStrongMatch(std::string_view tag, std::string_view replyTag) {
  // With both sides equal, one look at the first byte rules out weak tags on both: W/"a" does not
  // strongly match even itself.
  return tag == replyTag && !tag.empty() && tag.front() == '"';
}

bool isWeakMatch(std::string_view tag, std::string_view replyTag) {
  return withoutWeakPrefix(tag) == withoutWeakPrefix(replyTag);
}

ConditionResult checkIfMatch(const Request& request, const HeaderMap& replyHeaders) {
  std::string_view value = request.Headers.first("If-Match");
  if (value.empty()) return conditionNone;
  std::string_view replyTag = replyHeaders.first("Etag");
  switch (walkTagList(value, [&](std::string_view tag) { return isStrongMatch(tag, replyTag); })) {
    // "*" holds without a look at the Etag, even when the reply has none.
    case ListMatch::Wildcard:
    case ListMatch::Matched: return conditionTrue;
    case ListMatch::Exhausted: break;
  }
  // A non-empty header with no usable tag also ends here, and so leads to a 412.
  return conditionFalse;
}

ConditionResult checkIfUnmodifiedSince(const Request& request, FileTime modified) {
  std::string_view value = request.Headers.first("If-Unmodified-Since");
  if (value.empty() || isUnsetTime(modified)) return conditionNone;
  auto date = parseHttpDate(value);
  // An unreadable date is ignored, not treated as a failed condition.
  if (!date) return conditionNone;
  // HTTP dates have whole seconds: compare the file's time cut to its second.
  return modified.Seconds <= *date ? conditionTrue : conditionFalse;
}

ConditionResult checkIfNoneMatch(const Request& request, const HeaderMap& replyHeaders) {
  std::string_view value = request.Headers.first("If-None-Match");
  if (value.empty()) return conditionNone;
  std::string_view replyTag = replyHeaders.first("Etag");
  switch (walkTagList(value, [&](std::string_view tag) { return isWeakMatch(tag, replyTag); })) {
    // False means that the client's copy is current, so the file need not be sent again.
    case ListMatch::Wildcard:
    case ListMatch::Matched: return conditionFalse;
    case ListMatch::Exhausted: break;
  }
  return conditionTrue;
}

ConditionResult checkIfModifiedSince(const Request& request, FileTime modified) {
  if (!isGetOrHead(request)) return conditionNone;
  std::string_view value = request.Headers.first("If-Modified-Since");
  if (value.empty() || isUnsetTime(modified)) return conditionNone;
  auto date = parseHttpDate(value);
  if (!date) return conditionNone;
  // Equality counts as unchanged: a file modified at second 100, nanosecond 900, passes as 100 <=
  // 100 for a client that sends back second 100.
  return modified.Seconds <= *date ? conditionFalse : conditionTrue;
}

ConditionResult checkIfRange(const Request& request, const HeaderMap& replyHeaders, FileTime modified) {
  if (!isGetOrHead(request)) return conditionNone;
  std::string_view value = request.Headers.first("If-Range");
  if (value.empty()) return conditionNone;
  // The header holds either a tag or a date; whatever does not scan as a tag is tried as a date.
  EntityTagScan scan = scanEntityTag(value);
  if (!scan.Tag.empty()) {
    return isStrongMatch(scan.Tag, replyHeaders.first("Etag")) ? conditionTrue : conditionFalse;
  }
  if (modified == kZeroTime) return conditionFalse;
  auto date = parseHttpDate(value);
  // Unlike in the other date tests, an unreadable date fails here: without proof that the file is
  // the same, the range is dropped.
  if (!date) return conditionFalse;
  // Only the exact second will do; a later date does not count as a match.
  return *date == modified.Seconds ? conditionTrue : conditionFalse;
}

PreconditionOutcome evaluatePreconditions(const Request& request, const HeaderMap& replyHeaders, FileTime modified) {
  // If-Match outranks If-Unmodified-Since: the date is consulted only
  // without a tag list.
  ConditionResult unchanged = checkIfMatch(request, replyHeaders);
  if (unchanged == conditionNone) unchanged = checkIfUnmodifiedSince(request, modified);
  if (unchanged == conditionFalse) return settled(PreconditionVerdict::PreconditionFailed);

  // Likewise If-None-Match outranks If-Modified-Since.
  switch (checkIfNoneMatch(request, replyHeaders)) {
    case conditionFalse:
      return settled(isGetOrHead(request) ? PreconditionVerdict::NotModified : PreconditionVerdict::PreconditionFailed);
    case conditionNone:
      if (checkIfModifiedSince(request, modified) == conditionFalse) return settled(PreconditionVerdict::NotModified);
      break;
    // The tags show a changed file, so If-Modified-Since is not consulted and cannot turn this
    // into a 304.
    case conditionTrue: break;
  }

  std::string range(request.Headers.first("Range"));
  // conditionNone keeps the range, so a plain Range request without If-Range is honoured.
  if (!range.empty() && checkIfRange(request, replyHeaders, modified) == conditionFalse) range.clear();
  return {.Verdict = PreconditionVerdict::Proceed, .EffectiveRange = std::move(range)};
}

void sendNotModified(ReplyWriter& reply) {
  HeaderMap& headers = reply.headers();
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  headers.remove("Content-Encoding");
  if (!headers.first("Etag").empty()) headers.remove("Last-Modified");
  reply.setStatus(304);
  countEvent(ServiceEvent::NotModified);
}

}  // namespace encore
