#include "server/http1/head_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace encore {
namespace {

// Feeds `bytes` a byte more each time, resuming the scan, and returns the
// first answer that is not Incomplete (or the last one).
HeadParse parseGrowing(std::string_view bytes, Request& request) {
  HeadScan scan;
  HeadParse parse;
  for (size_t length = 1; length <= bytes.size(); ++length) {
    request = Request();
    parse = parseRequestHead(bytes.substr(0, length), request, &scan);
    if (parse.State != HeadParse::Outcome::Incomplete) return parse;
  }
  return parse;
}

TEST(HeadParserTest, WholeHeadsAreFoundAtEverySplit) {
  const struct {
    const char* name;
    std::string bytes;
    size_t consumed;  // the head's length; the rest is body or the next request
  } kCases[] = {
      {"CRLF ends", "GET /a?b=c HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\nbody", 40},
      {"bare LF ends", "GET /a?b=c HTTP/1.1\nHost: h\nX-A: 1\n\nbody", 36},
      {"mixed ends", "GET /a?b=c HTTP/1.1\r\nHost: h\nX-A: 1\r\n\nbody", 38},
      {"no headers", "GET /a?b=c HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", 23},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      // Incomplete up to the head's last byte, whole from there on.
      Request request;
      HeadParse parse = parseRequestHead(std::string_view(c.bytes).substr(0, split), request);
      EXPECT_EQ(parse.State, split < c.consumed ? HeadParse::Outcome::Incomplete : HeadParse::Outcome::Complete)
          << split;
    }
    Request request;
    HeadParse parse = parseGrowing(c.bytes, request);
    ASSERT_EQ(parse.State, HeadParse::Outcome::Complete);
    EXPECT_EQ(parse.Consumed, c.consumed);
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Path, "/a");
    EXPECT_EQ(request.RawQuery, "b=c");
  }
}

TEST(HeadParserTest, HeaderFieldsKeepTheirOrderAndLoseOuterBlanks) {
  Request request;
  HeadParse parse = parseRequestHead("POST http://x.org:80/p HTTP/1.1\r\nA:  1 \r\nb: 2\r\nA:\t3\r\n\r\n", request);
  ASSERT_EQ(parse.State, HeadParse::Outcome::Complete);
  EXPECT_EQ(request.Scheme, "http");
  EXPECT_EQ(request.Authority, "x.org:80");
  EXPECT_EQ(request.Path, "/p");
  ASSERT_NE(request.Headers.find("A"), nullptr);
  EXPECT_EQ(*request.Headers.find("A"), (HeaderMap::Values{"1", "3"}));
  EXPECT_EQ(request.Headers.first("B"), "2");
  EXPECT_FALSE(parse.InvalidName);
  EXPECT_FALSE(parse.InvalidValue);
}

TEST(HeadParserTest, TargetAuthorityLosesItsUserInformationAndIsLeftToTheRules) {
  // The host is not judged here: a malformed one must get the same reply as
  // in a Host header, which the head rules give (head_rules_test.cc).
  const struct {
    const char* line;
    const char* scheme;
    const char* authority;
    const char* path;
  } kCases[] = {
      {"GET HTTP://user:p%41ss@x.org:80/p?q HTTP/1.1", "http", "x.org:80", "/p"},
      {"GET http://[::1x] HTTP/1.1", "http", "[::1x]", ""},
      {"GET http://a%zz?q HTTP/1.1", "http", "a%zz", ""},
      {"CONNECT [::1:443 HTTP/1.1", "", "[::1:443", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Request request;
    HeadParse parse = parseRequestHead(std::string(c.line) + "\r\n\r\n", request);
    ASSERT_EQ(parse.State, HeadParse::Outcome::Complete);
    EXPECT_EQ(request.Scheme, c.scheme);
    EXPECT_EQ(request.Authority, c.authority);
    EXPECT_EQ(request.Path, c.path);
  }
}

TEST(HeadParserTest, MalformedRequestLineIsRefusedAsSoonAsItEnds) {
  // No header has come yet, and none needs to: the request line is enough.
  // User information is no part of the host, and is judged here.
  for (const char* bytes : {"GET\r\n", "G(T / HTTP/1.1\r\n", "GET / HTTP/1.10\r\nHost: a", "\r\n",
                            "GET http://%zz@x/ HTTP/1.1\r\n", "GET http://a@b@x/ HTTP/1.1\r\n"}) {
    SCOPED_TRACE(bytes);
    Request request;
    HeadParse parse = parseGrowing(bytes, request);
    EXPECT_EQ(parse.State, HeadParse::Outcome::Failed);
    EXPECT_EQ(parse.Failure.FailureKind, HeadFailure::Kind::BadRequest);
  }
}

TEST(HeadParserTest, BadHeaderLinesFailAndOddBytesAreFlagged) {
  const struct {
    std::string bytes;
    HeadParse::Outcome want;
    bool invalidName;
    bool invalidValue;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nnocolon\r\n\r\n", HeadParse::Outcome::Failed, false, false},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", HeadParse::Outcome::Failed, false, false},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", HeadParse::Outcome::Failed, false, false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadParse::Outcome::Complete, true, false},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", HeadParse::Outcome::Complete, false, true},
      {std::string("GET / HTTP/1.1\r\nX: a\0z\r\n\r\n", 26), HeadParse::Outcome::Complete, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Request request;
    HeadParse parse = parseRequestHead(c.bytes, request);
    EXPECT_EQ(parse.State, c.want);
    EXPECT_EQ(parse.InvalidName, c.invalidName);
    EXPECT_EQ(parse.InvalidValue, c.invalidValue);
  }
}

// Takes in `bytes` (whole) with at most `work` per call, as the event loop
// does; counts the calls.
HeadParse parseInPieces(std::string_view bytes, Request& request, size_t work, size_t& calls) {
  HeadScan scan;
  HeadParse parse;
  calls = 0;
  do {
    parse = parseRequestHead(bytes, request, &scan, work);
    ++calls;
  } while (parse.State == HeadParse::Outcome::Paused && calls < 10000000);
  return parse;
}

std::vector<HeaderMap::Field> fieldsOf(const Request& request) {
  return std::vector(request.Headers.begin(), request.Headers.end());
}

// However little each call may do, a head comes out as it does in one call,
// and its fields as adding them one by one in arrival order makes them:
// names in byte order of their canonical form, a name's values in the
// order they came. The names here agree on their first eight bytes, or
// differ only in case, in where a hyphen makes the next letter upper case,
// in a trailing NUL or in length, which the sort compares past its key.
TEST(HeadParserTest, AHeadTakenInPieceByPieceIsTheHeadTakenInAtOnce) {
  std::vector<std::pair<std::string, std::string>> fields;
  const char* const kNames[] = {"x-forwarded-for",
                                "X-FORWARDED-FOR-2",
                                "x-forwardedfor",
                                "x-forwarded-fo",
                                "x-forwarded-f-r",
                                "accept",
                                "Accept-",
                                "a",
                                "A-b",
                                "a-B",
                                "ab",
                                "x-forwarded-for\x01"};
  for (int i = 0; i < 3000; ++i) {
    fields.emplace_back(kNames[(i * 7) % std::size(kNames)], " " + std::to_string(i) + " ");
  }
  std::string many = "GET / HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) many += name + ":" + value + "\r\n";
  many += "\r\nGET / HTTP/1.1\r\n\r\n";  // a pipelined request after it is not part of it
  HeaderMap added;
  for (const auto& [name, value] : fields) added.add(name, std::string(trimHttpSpace(value)));

  const std::string kHeads[] = {
      many,
      "POST http://x.org:80/p HTTP/1.1\r\nA:  1 \r\nb: 2\r\nA:\t3\r\n\r\n",
      "GET / HTTP/1.1\nHost: h\nX-A: 1\n\n",
      "GET / HTTP/1.1\r\nX: a\r\nY: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\nX: a\x01z\r\nnocolon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\nX: a\x01z\r\n\r\n",
      "GET /a?b=c HTTP/1.0\r\n\r\n",
  };
  for (const std::string& head : kHeads) {
    SCOPED_TRACE(head.substr(0, 40));
    Request whole;
    const HeadParse atOnce = parseRequestHead(head, whole);
    if (head == many) {
      EXPECT_EQ(fieldsOf(whole), std::vector(added.begin(), added.end()));
    }
    for (const size_t work : {size_t{1}, size_t{7}, size_t{1000}}) {
      Request request;
      size_t calls = 0;
      const HeadParse parse = parseInPieces(head, request, work, calls);
      EXPECT_EQ(parse.State, atOnce.State) << work;
      EXPECT_EQ(parse.Consumed, atOnce.Consumed);
      EXPECT_EQ(parse.InvalidName, atOnce.InvalidName);
      EXPECT_EQ(parse.InvalidValue, atOnce.InvalidValue);
      if (atOnce.State != HeadParse::Outcome::Complete) continue;
      EXPECT_EQ(request.Method, whole.Method);
      EXPECT_EQ(request.Path, whole.Path);
      EXPECT_EQ(fieldsOf(request), fieldsOf(whole));
      // Each call did no more than it was allowed: a line read, or a line
      // placed by each pass of the sort, or a field added, costs a share.
      if (head == many) {
        EXPECT_GT(calls, fields.size() / work) << work;
      }
    }
  }
}

TEST(HeadParserTest, LimitCountsTheWholeHeadInclusively) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // A head of exactly the limit (its empty line included) is whole.
  std::string fits = start + std::string(kMaxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxHeadBytes);
  Request request;
  EXPECT_EQ(parseRequestHead(fits, request).State, HeadParse::Outcome::Complete);

  // One byte more, or that many bytes without an end, is too large.
  std::string over = start + std::string(kMaxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
  HeadParse parse = parseRequestHead(over, request);
  EXPECT_EQ(parse.State, HeadParse::Outcome::Failed);
  EXPECT_EQ(parse.Failure.FailureKind, HeadFailure::Kind::TooLarge);
  HeadScan scan;
  EXPECT_EQ(parseRequestHead(std::string_view(over).substr(0, kMaxHeadBytes - 1), request, &scan).State,
            HeadParse::Outcome::Incomplete);
  EXPECT_EQ(parseRequestHead(std::string_view(over).substr(0, kMaxHeadBytes), request, &scan).Failure.FailureKind,
            HeadFailure::Kind::TooLarge);
}

}  // namespace
}  // namespace encore
