#include "server/pipeline/client_address.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

// Takes value() without a check, so the text must be a well-formed list; the parser's refusals are
// tested further down.
std::vector<IpNetwork> networks(std::string_view text) { return parseIpNetworkList(text).value(); }

// An empty string leaves the header out altogether instead of adding it with an empty value, so
// the tables below cannot express a header that is present but empty.
Request requestFrom(std::string remote, std::string forwardedFor = "", std::string realIp = "") {
  Request request;
  request.RemoteAddr = std::move(remote);
  if (!forwardedFor.empty()) request.Headers.add("X-Forwarded-For", std::move(forwardedFor));
  if (!realIp.empty()) request.Headers.add("X-Real-Ip", std::move(realIp));
  return request;
}

TEST(ClientAddressTest, PeerAddressInItsStandardForm) {
  // Where zero groups can be shortened in more than one place, the longest run wins, and the first
  // one on a tie: 1:0:2:0:0:3:0:0 has runs of one, two and two, so the middle run becomes "::".
  const struct {
    std::string remote;
    std::string want;
  } kCases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {" 127.0.0.1:5555\t", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1"},  // IPv4 carried in IPv6 form
      {"[2001:db8:0:0:1:0:0:1]:80", "2001:db8::1:0:0:1"},
      {"[2001:0DB8:85a3:0000:0000:8a2e:0370:7334]:1", "2001:db8:85a3::8a2e:370:7334"},
      {"[1:0:2:0:0:3:0:0]:1", "1:0:2::3:0:0"},
      {"[0:0:0:0:0:0:0:0]:1", "::"},
      {"1.2.3.4:", "1.2.3.4"},
      {"1.2.3.4", ""},  // no port
      {"[::1]", ""},
      {"::1:80", ""},  // too many colons without brackets
      {"example.com:80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"01.2.3.4:80", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(deriveClientAddress(requestFrom(c.remote, "203.0.113.7"), {}), c.want);
  }
}

TEST(ClientAddressTest, ForwardedHeadersCountOnlyFromTrustedPeers) {
  const auto proxies = networks("10.0.0.0/8, fd00::/8");
  const auto proxiesAndMiddle = networks("10.0.0.0/8, 198.51.100.0/24");
  const struct {
    const char* name;
    std::string remote;
    std::string forwardedFor;
    std::string realIp;
    const std::vector<IpNetwork>* trusted;
    std::string want;
  } kCases[] = {
      {"untrusted peer", "192.0.2.9:1", "203.0.113.7", "", &proxies, "192.0.2.9"},
      {"rightmost untrusted", "10.0.0.2:1", "203.0.113.7, 198.51.100.2", "", &proxies, "198.51.100.2"},
      {"walks past trusted", "10.0.0.2:1", "203.0.113.7, 198.51.100.2", "", &proxiesAndMiddle, "203.0.113.7"},
      {"all trusted: leftmost", "10.0.0.2:1", "10.0.0.9,10.0.0.8", "", &proxies, "10.0.0.9"},
      {"as written, trimmed", "10.0.0.2:1", " ::ffff:203.0.113.7 ", "", &proxies, "::ffff:203.0.113.7"},
      {"IPv6 proxy", "[fd00::1]:1", "2001:db8::7", "", &proxies, "2001:db8::7"},
      {"mapped peer is trusted", "[::ffff:10.0.0.2]:1", "203.0.113.7", "", &proxies, "203.0.113.7"},
      {"garbage before answer", "10.0.0.2:1", "203.0.113.7, bogus, 10.0.0.5", "192.0.2.1", &proxies, "192.0.2.1"},
      {"garbage after answer", "10.0.0.2:1", "bogus, 198.51.100.2", "192.0.2.1", &proxies, "198.51.100.2"},
      {"empty item", "10.0.0.2:1", "203.0.113.7,", "", &proxies, "10.0.0.2"},
      {"only real ip", "10.0.0.2:1", "", "192.0.2.1", &proxies, "192.0.2.1"},
      {"no headers", "10.0.0.2:1", "", "", &proxies, "10.0.0.2"},
      {"both bad", "10.0.0.2:1", "x", "y", &proxies, "10.0.0.2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveClientAddress(requestFrom(c.remote, c.forwardedFor, c.realIp), *c.trusted), c.want);
  }
}

TEST(ClientAddressTest, OnlyTheFirstForwardedForValueCounts) {
  Request request = requestFrom("10.0.0.2:1", "203.0.113.7");
  request.Headers.add("X-Forwarded-For", "198.51.100.2");
  EXPECT_EQ(deriveClientAddress(request, networks("10.0.0.0/8")), "203.0.113.7");
}

TEST(IpNetworkTest, ParsesAndContains) {
  // The /25 rows sit on both sides of the boundary: 25 bits leave seven for the host, so .127 is
  // the last address inside and .128 the first outside.
  const struct {
    std::string network;
    std::string address;
    bool contained;
  } kCases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are ignored
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "2001:db8::1", true},
      {"1.2.3.4", "1.2.3.4", true},  // a bare address is one host
      {"1.2.3.4", "1.2.3.5", false},
      {"::1", "::1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto network = parseIpNetwork(c.network);
    ASSERT_TRUE(network.has_value());
    EXPECT_EQ(network->contains(parseIpAddress(c.address).value()), c.contained);
  }
}

TEST(IpNetworkTest, RejectsWhatIsNoNetwork) {
  // The largest prefixes are 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many. The
  // leading space is refused here, although the list parser accepts spaces around its items.
  for (std::string_view text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
                                "10.0.0.0/8/8", "10.0.0/8", "host/8", "10.0.0.0/0x8", " 10.0.0.0/8"}) {
    SCOPED_TRACE(text);
    auto network = parseIpNetwork(text);
    ASSERT_FALSE(network.has_value());
    EXPECT_EQ(network.error().Message, "invalid network \"" + std::string(text) + "\"");
  }
}

TEST(IpNetworkTest, ParsesCommaSeparatedLists) {
  EXPECT_TRUE(parseIpNetworkList("").value().empty());
  EXPECT_TRUE(parseIpNetworkList(" , ").value().empty());
  auto list = parseIpNetworkList(" 10.0.0.0/8,, fd00::/8 ,");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], parseIpNetwork("10.0.0.0/8").value());
  EXPECT_EQ((*list)[1], parseIpNetwork("fd00::/8").value());

  auto bad = parseIpNetworkList("10.0.0.0/8, 300.0.0.0/8, also-bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message, "entry \"300.0.0.0/8\": want address/prefix-length, such as 10.0.0.0/8 or fd00::/8");
}

}  // namespace
}  // namespace encore
