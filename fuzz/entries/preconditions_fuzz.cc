// The precondition header walkers: the entity tag scanner, the If-Match and
// If-None-Match list walks, the date tests and If-Range, all through
// evaluatePreconditions. The input is the request method on the first line,
// then header lines "Name: value". Two names are not request headers:
// "Reply-Etag" is the Etag of the reply, and "Modified" the file's time in
// seconds since the epoch (default 784111777, 1994-11-06 08:49:37 UTC).
//
// Properties: a scanned entity tag is quoted, holds only tag bytes, and is
// followed exactly by the rest of the text; every tag matches itself weakly,
// and strongly unless it is weak; the outcome is 304 (for GET and HEAD only,
// without body headers), 412, or the request served on with the Range header
// kept or dropped; and nothing is written.
#include <string>

#include "delivery/preconditions.h"
#include "delivery/preconditions_internal.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "server/pipeline/reply_writer.h"
#include "support/recording_sink.h"

namespace encore::fuzz {
namespace {

using testing_support::RecordingSink;

constexpr int64_t kDefaultModified = 784111777;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

void checkScan(std::string_view text) {
  const EntityTagScan scan = scanEntityTag(text);
  if (scan.Tag.empty()) {
    fuzzRequire(scan.Rest.empty(), "no tag, yet a rest");
    return;
  }
  const std::string_view whole = trimmed(text);
  fuzzRequire(scan.Tag.data() == whole.data(), "the tag does not start the trimmed text");
  fuzzRequire(scan.Rest.data() == scan.Tag.data() + scan.Tag.size(), "the rest does not follow the tag");
  fuzzRequire(scan.Tag.size() + scan.Rest.size() == whole.size(), "the rest does not end the text");
  std::string_view quoted = scan.Tag;
  if (quoted.starts_with("W/")) quoted.remove_prefix(2);
  fuzzRequire(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "a tag is not quoted");
  for (unsigned char c : quoted.substr(1, quoted.size() - 2)) {
    fuzzRequire(isTagByte(c), "a tag holds a byte tags may not hold");
  }
  fuzzRequire(isWeakMatch(scan.Tag, scan.Tag), "a tag does not match itself weakly");
  fuzzRequire(isStrongMatch(scan.Tag, scan.Tag) == !scan.Tag.starts_with("W/"), "strong self-match is wrong");
  // A list walk goes on with the next tag of the rest.
  const auto next = scan.Rest.find_first_not_of(", \t");
  if (next != std::string_view::npos) checkScan(scan.Rest.substr(next));
}

}  // namespace

void fuzzPreconditions(std::string_view data) {
  std::string_view rest;
  Request request;
  request.Method = std::string(firstLine(data, rest));
  FileTime modified{kDefaultModified, 0};
  RecordingSink sink;
  ReplyWriter reply(sink);
  reply.headers().set("Content-Type", "audio/mpeg");
  reply.headers().set("Content-Length", "1000");
  for (std::string_view line : splitLines(rest)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    checkScan(value);
    if (name == "Reply-Etag") {
      reply.headers().set("Etag", std::string(value));
    } else if (name == "Modified") {
      const bool negative = value.starts_with('-');
      const int64_t seconds = leadingNumber(value.substr(negative ? 1 : 0), 0, int64_t{1} << 40);
      modified = FileTime{negative ? -seconds : seconds, 0};
    } else if (!name.empty()) {
      request.Headers.add(name, std::string(value));
    }
  }
  if (!isUnsetTime(modified)) setLastModifiedHeader(reply, modified);

  const PreconditionOutcome outcome = evaluatePreconditions(request, reply.headers(), modified);
  const bool getOrHead = request.Method == "GET" || request.Method == "HEAD";
  if (outcome.Verdict != PreconditionVerdict::Proceed) {
    fuzzRequire(outcome.EffectiveRange.empty(), "a settled outcome keeps a range");
    if (outcome.Verdict == PreconditionVerdict::NotModified) {
      fuzzRequire(getOrHead, "304 for a method other than GET and HEAD");
      sendNotModified(reply);
      fuzzRequire(!reply.headers().contains("Content-Type") && !reply.headers().contains("Content-Length"),
                  "304 keeps body headers");
      fuzzRequire(!reply.isCommitted() && sink.body().empty(), "the 304 wrote the reply");
    }
  } else {
    const std::string_view range = request.Headers.first("Range");
    fuzzRequire(outcome.EffectiveRange.empty() || outcome.EffectiveRange == range, "the range changed");
    if (!getOrHead) fuzzRequire(outcome.EffectiveRange == range, "If-Range applied to another method");
  }
}

}  // namespace encore::fuzz
