/*
 * Checks conditional request handling without touching a file: the tests pass in a request, the
 * reply's headers and a modification time. They start with the scanning and comparison of entity
 * tags, go on to the check for each conditional header, and end with evaluatePreconditions, which
 * combines those checks into a verdict and the range still to be honoured. The single checks
 * return true, false or none, where none means that the header is absent or does not apply. The
 * ETag compared against is read from the reply's headers, so it has to be set there before
 * evaluation.
 */
#include "delivery/preconditions.h"
#include "delivery/preconditions_internal.h"

#include <gtest/gtest.h>

#include "support/recording_sink.h"

namespace encore {
namespace {

using testing_support::RecordingSink;

// Whitespace around the text is dropped, and Rest begins right after the closing quote, so a list
// can be walked by scanning again from there. On failure both results are empty. The empty tag ""
// is still valid, since its two quotes make Tag non-empty.
TEST(ScanEntityTagTest, FindsTheTagAtTheFront) {
  const struct {
    const char* text;
    const char* tag;
    const char* rest;
  } kCases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {" \t\"abc\", \"d\"\r\n", "\"abc\"", ", \"d\""},
      {"W/\"v1\"x", "W/\"v1\"", "x"},
      {"\"\"", "\"\"", ""},
      {"\"a\x80\xff\"", "\"a\x80\xff\"", ""},  // obs-text is allowed
      {"abc", "", ""},
      {"\"abc", "", ""},      // no closing quote
      {"\"a b\"", "", ""},    // space is not an etagc byte
      {"\"a\x7f\"", "", ""},  // nor DEL
      {"w/\"a\"", "", ""},    // the weak prefix is case-sensitive
      {"W/", "", ""},
      {"\"", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EntityTagScan scan = scanEntityTag(c.text);
    EXPECT_EQ(scan.Tag, c.tag);
    EXPECT_EQ(scan.Rest, c.rest);
  }
}

// A strong match needs two identical tags without the W/ prefix, while a weak match ignores the
// prefix on either side. An empty string stands for a missing tag and matches nothing, not even
// another empty one.
TEST(EntityTagComparisonTest, StrongNeverMatchesWeakTags) {
  EXPECT_TRUE(isStrongMatch("\"v1\"", "\"v1\""));
  EXPECT_FALSE(isStrongMatch("W/\"v1\"", "W/\"v1\""));
  EXPECT_FALSE(isStrongMatch("\"v1\"", "W/\"v1\""));
  EXPECT_FALSE(isStrongMatch("\"v1\"", "\"v2\""));
  EXPECT_FALSE(isStrongMatch("", ""));

  EXPECT_TRUE(isWeakMatch("W/\"v1\"", "\"v1\""));
  EXPECT_TRUE(isWeakMatch("\"v1\"", "W/\"v1\""));
  EXPECT_FALSE(isWeakMatch("\"v1\"", "\"v2\""));
  EXPECT_FALSE(isWeakMatch("\"v1\"", ""));
}

// Builds a request with a single conditional header. An empty value is stored as given, and the
// tests expect the checks to treat it like a missing header.
Request requestWith(std::string method, std::string_view name, std::string value) {
  Request request;
  request.Method = std::move(method);
  request.Path = std::string("/");
  request.Headers.set(name, std::move(value));
  return request;
}

// True means that the condition holds and the request may go on, so the two columns are mostly
// opposites. The weak tag is the exception: it fails If-Match, which compares strongly, yet it
// matches for If-None-Match and makes that condition false as well. In the third row the extra
// commas and the space are skipped, "x" does not match, and the walk goes on to "v1".
TEST(TagListTest, IfMatchAndIfNoneMatchWalkTheList) {
  HeaderMap reply;
  reply.set("Etag", "\"v1\"");
  const struct {
    const char* value;
    ConditionResult ifMatch;
    ConditionResult ifNoneMatch;
  } kCases[] = {
      {"\"v1\"", conditionTrue, conditionFalse},
      {"\"x\", \"v1\"", conditionTrue, conditionFalse},
      {",,\"x\" ,\"v1\"", conditionTrue, conditionFalse},
      {"W/\"v1\"", conditionFalse, conditionFalse},  // weak: only If-None-Match accepts it
      {"\"x\", *", conditionTrue, conditionFalse},
      {"*", conditionTrue, conditionFalse},
      {"\"x\"", conditionFalse, conditionTrue},
      {"\"x\", junk, \"v1\"", conditionFalse, conditionTrue},  // the walk stops at junk
      {" , ", conditionFalse, conditionTrue},
      {"", conditionNone, conditionNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(checkIfMatch(requestWith("GET", "If-Match", c.value), reply), c.ifMatch);
    EXPECT_EQ(checkIfNoneMatch(requestWith("GET", "If-None-Match", c.value), reply), c.ifNoneMatch);
  }
}

// The quarter second makes the file slightly newer than kSame. A comparison with full precision
// would call it modified since kSame, so the kSame rows prove that the fraction is dropped.
constexpr FileTime kModified{784111777, 250000000};  // Sun, 06 Nov 1994 08:49:37.25 GMT
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// The older date forms, with a full weekday name or with the year at the end, are read as well.
// Text that is not a date gives none rather than false, so a garbled header is ignored and does
// not block the request.
TEST(DateConditionTest, ComparesWholeSeconds) {
  const struct {
    const char* value;
    ConditionResult unmodifiedSince;
    ConditionResult modifiedSince;
  } kCases[] = {
      {kBefore, conditionFalse, conditionTrue},
      {kSame, conditionTrue, conditionFalse},
      {kAfter, conditionTrue, conditionFalse},
      {"Sunday, 06-Nov-94 08:49:37 GMT", conditionTrue, conditionFalse},
      {"Sun Nov  6 08:49:36 1994", conditionFalse, conditionTrue},
      {"yesterday", conditionNone, conditionNone},
      {"", conditionNone, conditionNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(checkIfUnmodifiedSince(requestWith("POST", "If-Unmodified-Since", c.value), kModified),
              c.unmodifiedSince);
    EXPECT_EQ(checkIfModifiedSince(requestWith("GET", "If-Modified-Since", c.value), kModified), c.modifiedSince);
  }
}

TEST(DateConditionTest, UnsetTimesAndOtherMethodsGiveNone) {
  // Both values count as a missing time, so neither condition can be judged. Compared as real
  // times they would lie long before the 1994 dates and give true or false instead of none. One
  // nanosecond past the epoch is enough to make a time count again.
  for (FileTime unset : {kZeroTime, FileTime{}}) {
    EXPECT_EQ(checkIfUnmodifiedSince(requestWith("POST", "If-Unmodified-Since", kBefore), unset), conditionNone);
    EXPECT_EQ(checkIfModifiedSince(requestWith("GET", "If-Modified-Since", kAfter), unset), conditionNone);
  }
  // Only just after the epoch is a real time again.
  EXPECT_EQ(checkIfModifiedSince(requestWith("GET", "If-Modified-Since", kAfter), FileTime{0, 1}), conditionFalse);
  // If-Modified-Since applies to GET and HEAD. On a POST it gives none, even though the same date
  // makes the condition false for HEAD.
  EXPECT_EQ(checkIfModifiedSince(requestWith("POST", "If-Modified-Since", kAfter), kModified), conditionNone);
  EXPECT_EQ(checkIfModifiedSince(requestWith("HEAD", "If-Modified-Since", kAfter), kModified), conditionFalse);
}

// A true result means that the client's partial copy is still current and the range may be served.
// A tag has to match strongly, and a reply without a tag cannot match one. Unlike the other date
// checks, this one accepts the Unix epoch as a real time when the header names that same second,
// while kZeroTime still fails against its own date.
TEST(IfRangeTest, TagsCompareStronglyAndDatesExactly) {
  HeaderMap tagged;
  tagged.set("Etag", "\"v1\"");
  HeaderMap untagged;
  const struct {
    const char* method;
    const char* value;
    // A pointer, so that each row can choose between a reply with an ETag and one without.
    const HeaderMap* reply;
    FileTime modified;
    ConditionResult want;
  } kCases[] = {
      {"GET", "\"v1\"", &tagged, kModified, conditionTrue},
      {"GET", "W/\"v1\"", &tagged, kModified, conditionFalse},
      {"GET", "\"v1\"", &untagged, kModified, conditionFalse},
      {"GET", kSame, &untagged, kModified, conditionTrue},
      {"HEAD", kSame, &untagged, kModified, conditionTrue},
      {"GET", kAfter, &untagged, kModified, conditionFalse},  // only the same second counts
      {"GET", kBefore, &untagged, kModified, conditionFalse},
      {"GET", "not a date", &untagged, kModified, conditionFalse},
      {"GET", "Mon, 01 Jan 0001 00:00:00 GMT", &untagged, kZeroTime, conditionFalse},
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", &untagged, FileTime{}, conditionTrue},
      {"POST", "\"v1\"", &tagged, kModified, conditionNone},
      {"GET", "", &tagged, kModified, conditionNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.value);
    EXPECT_EQ(checkIfRange(requestWith(c.method, "If-Range", c.value), *c.reply, c.modified), c.want);
  }
}

// The same failed If-None-Match means "use your copy" for GET but "do not act" for POST. The
// header map is empty, which shows that "*" needs no ETag to match, while If-Match with a named
// tag fails without one.
TEST(EvaluatePreconditionsTest, VerdictsByMethod) {
  HeaderMap none;
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", "If-None-Match", "*"), none, kModified).Verdict,
            PreconditionVerdict::NotModified);
  EXPECT_EQ(evaluatePreconditions(requestWith("POST", "If-None-Match", "*"), none, kModified).Verdict,
            PreconditionVerdict::PreconditionFailed);
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", "If-Match", "\"abc\""), none, kModified).Verdict,
            PreconditionVerdict::PreconditionFailed);
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", "If-Modified-Since", kSame), none, kModified).Verdict,
            PreconditionVerdict::NotModified);
  EXPECT_EQ(evaluatePreconditions(requestWith("POST", "If-Modified-Since", kSame), none, kModified).Verdict,
            PreconditionVerdict::Proceed);
}

TEST(EvaluatePreconditionsTest, NotModifiedDropsTheBodyHeaders) {
  RecordingSink sink;
  ReplyWriter reply(sink);
  reply.headers().set("Content-Type", "audio/mpeg");
  reply.headers().set("Content-Length", "10");
  reply.headers().set("Content-Encoding", "gzip");
  reply.headers().set("Last-Modified", kSame);
  // This only edits the status and the headers, and committing is left to the caller. That is why
  // the assertions read the writer's headers and not the sink.
  sendNotModified(reply);
  EXPECT_EQ(reply.status(), 304);
  EXPECT_FALSE(reply.headers().contains("Content-Type"));
  EXPECT_FALSE(reply.headers().contains("Content-Length"));
  EXPECT_FALSE(reply.headers().contains("Content-Encoding"));
  EXPECT_EQ(reply.headers().first("Last-Modified"), kSame);
  EXPECT_FALSE(reply.isCommitted());
}

// The weak tag in the request matches the strong one on the reply, since If-None-Match compares
// weakly. Once an ETag identifies the content, the 304 no longer carries the date, unlike in the
// test above, where no tag was set.
TEST(EvaluatePreconditionsTest, NotModifiedWithAnEtagDropsLastModified) {
  RecordingSink sink;
  ReplyWriter reply(sink);
  reply.headers().set("Etag", "\"v1\"");
  reply.headers().set("Last-Modified", kSame);
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", "If-None-Match", "W/\"v1\""), reply.headers(), kModified).Verdict,
            PreconditionVerdict::NotModified);
  sendNotModified(reply);
  EXPECT_EQ(reply.status(), 304);
  EXPECT_FALSE(reply.headers().contains("Last-Modified"));
}

// One request is changed step by step. Without If-Range, or with a matching date, the range is
// kept. A date one second too early empties it, which means the whole content is to be sent.
// Switching to POST brings it back, because If-Range is not evaluated for that method.
TEST(EvaluatePreconditionsTest, RangeSurvivesUnlessIfRangeFails) {
  HeaderMap none;
  Request request = requestWith("GET", "Range", "bytes=0-9");
  EXPECT_EQ(evaluatePreconditions(request, none, kModified).EffectiveRange, "bytes=0-9");
  request.Headers.set("If-Range", kSame);
  EXPECT_EQ(evaluatePreconditions(request, none, kModified).EffectiveRange, "bytes=0-9");
  request.Headers.set("If-Range", kBefore);
  EXPECT_EQ(evaluatePreconditions(request, none, kModified).EffectiveRange, "");
  request.Method = "POST";
  EXPECT_EQ(evaluatePreconditions(request, none, kModified).EffectiveRange, "bytes=0-9");
}

}  // namespace
}  // namespace encore
