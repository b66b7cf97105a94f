#include "server/http1/head_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

struct Classified {
  std::optional<HeadFailure> Failure;
  HeadInfo Info;
  Request Parsed;
};

Classified classify(const std::string& head) {
  Classified out;
  HeadParse parse = parseRequestHead(head, out.Parsed);
  EXPECT_EQ(parse.State, HeadParse::Outcome::Complete) << head;
  out.Failure = classifyRequestHead(out.Parsed, parse, out.Info);
  return out;
}

TEST(HeadRulesTest, ExpectContinueOnlyWaitsWhereABodyFollows) {
  const struct {
    const char* name;
    std::string head;
    bool expectContinue;
    bool expectationFailed;
  } kCases[] = {
      {"1.1 with a length", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       false},
      {"1.1 chunked", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       false},
      {"1.1 with length 0", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false,
       false},
      {"1.1 without a body", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"1.0 with a body", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, false},
      {"another expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: fast\r\nContent-Length: 5\r\n\r\n", false, true},
      {"another expectation without a body", "GET / HTTP/1.0\r\nExpect: fast\r\n\r\n", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Classified got = classify(c.head);
    ASSERT_FALSE(got.Failure);
    EXPECT_EQ(got.Info.ExpectContinue, c.expectContinue);
    EXPECT_EQ(got.Info.ExpectationFailed, c.expectationFailed);
  }
}

TEST(HeadRulesTest, HostMustHaveTheShapeOfAHost) {
  for (const char* host : {"localhost", "localhost:8080", "127.0.0.1:3000", "[::1]:80", ""}) {
    SCOPED_TRACE(host);
    Classified got = classify(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    ASSERT_FALSE(got.Failure);
    EXPECT_EQ(got.Parsed.Host, host);
    EXPECT_FALSE(got.Parsed.Headers.contains("Host"));
  }
  for (const char* host : {"localhost:80x", "localhost:80:80", "[::1", "a b", "a@b"}) {
    SCOPED_TRACE(host);
    Classified got = classify(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    ASSERT_TRUE(got.Failure);
    EXPECT_EQ(got.Failure->FailureKind, HeadFailure::Kind::StatusError);
    EXPECT_EQ(got.Failure->Text, "malformed Host header");
  }
}

TEST(HeadRulesTest, TargetHostIsHeldToTheHostHeaderGrammar) {
  // The target's host stands in for the Host header, whose value is then
  // neither used nor judged beyond its own shape.
  const struct {
    std::string head;
    std::string host;  // the request's host; "" where it is refused
  } kCases[] = {
      {"GET http://x.org:80/a HTTP/1.1\r\nHost: other\r\n\r\n", "x.org:80"},
      {"GET http://user:p%41ss@x.org/a HTTP/1.1\r\nHost: other\r\n\r\n", "x.org"},
      {"GET http://[::ffff:127.0.0.1]:8080/a HTTP/1.0\r\n\r\n", "[::ffff:127.0.0.1]:8080"},
      {"GET http://[v1.x]/a HTTP/1.1\r\nHost: other\r\n\r\n", "[v1.x]"},
      {"CONNECT x.org:443 HTTP/1.1\r\n\r\n", "x.org:443"},
      // An empty authority names no host: the Host header stands.
      {"GET http:///a HTTP/1.1\r\nHost: other\r\n\r\n", "other"},
      {"GET http://[::1x]/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://a%zz/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://[fe80::1%25eth0]/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://x:80:80/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://:80/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://user@:80/a HTTP/1.1\r\nHost: other\r\n\r\n", ""},
      {"GET http://\xc3\xa9.org/a HTTP/1.0\r\n\r\n", ""},
      {"CONNECT [::1:443 HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    Classified got = classify(c.head);
    if (c.host.empty()) {
      ASSERT_TRUE(got.Failure);
      EXPECT_EQ(got.Failure->FailureKind, HeadFailure::Kind::StatusError);
      EXPECT_EQ(got.Failure->Status, 400);
      EXPECT_EQ(got.Failure->Text, "malformed Host header");
    } else {
      ASSERT_FALSE(got.Failure);
      EXPECT_EQ(got.Parsed.Host, c.host);
    }
  }
}

TEST(HeadRulesTest, TransferEncodingOnHttp10IsIgnoredButPutsTheFramingInDoubt) {
  const struct {
    std::string head;
    int64_t contentLength;
    bool chunked;
    bool framingInDoubt;
  } kCases[] = {
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", 4, false, true},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n", 0, false, true},
      {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n", 4, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", -1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    Classified got = classify(c.head);
    ASSERT_FALSE(got.Failure);
    EXPECT_EQ(got.Parsed.ContentLength, c.contentLength);
    EXPECT_EQ(got.Info.Chunked, c.chunked);
    EXPECT_EQ(got.Info.FramingInDoubt, c.framingInDoubt);
    EXPECT_FALSE(got.Parsed.Headers.contains("Transfer-Encoding"));
  }
}

TEST(HeadRulesTest, ConnectionWishesFollowVersionAndTokens) {
  const struct {
    std::string head;
    bool wantsClose;
    bool http10KeepAlive;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, Close\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true},
      {"PRI * HTTP/2.0\r\n\r\n", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    Classified got = classify(c.head);
    ASSERT_FALSE(got.Failure);
    EXPECT_EQ(got.Info.WantsClose, c.wantsClose);
    EXPECT_EQ(got.Info.WantsHttp10KeepAlive, c.http10KeepAlive);
  }
}

}  // namespace
}  // namespace encore
