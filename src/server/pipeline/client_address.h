// The client address of the access log. Normally it is the peer of the
// connection. Behind a reverse proxy the peer is the proxy, so when the peer
// lies in one of the operator's trusted proxy networks the address is taken
// from X-Forwarded-For, then X-Real-IP, walking each list from the right past
// the proxies that are trusted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/http/request.h"

namespace encore {

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped IPv6
// form (::ffff:a.b.c.d), so one network test serves both families.
struct IpAddress {
  std::array<uint8_t, 16> Bytes{};

  bool isV4() const;  // IPv4, or IPv4 carried in IPv6 form
  bool operator==(const IpAddress&) const = default;
};

// Parses dotted-decimal IPv4 or textual IPv6 (zones are not accepted).
// Returns nullopt for anything else, including surrounding white space.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// Dotted decimal for IPv4 (also when carried in IPv6 form), otherwise the
// shortest IPv6 form: lower-case groups without leading zeros and the longest
// run of two or more zero groups (the first of equal runs) written as "::".
std::string formatIpAddress(const IpAddress& address);

// A network in address/prefix-length form.
struct IpNetwork {
  IpAddress Base;      // host bits cleared
  int PrefixBits = 0;  // counted over the 128-bit form: an IPv4 /8 is 104

  bool contains(const IpAddress& address) const;
  bool operator==(const IpNetwork&) const = default;
};

// Parses "10.0.0.0/8", "2001:db8::/32", or a bare address, which stands for
// that one host. Host bits below the prefix are ignored. Fails with
// `invalid network "<text>"` on anything else.
Result<IpNetwork> parseIpNetwork(std::string_view text);

// Parses a comma-separated list of networks, such as the value of
// TRUSTED_PROXY_NETWORKS. White space around entries is ignored and empty
// entries are skipped, so "" gives an empty list. Fails on the first entry
// that does not parse, naming it and the form it should have, for the
// caller to put after the setting's name: `entry "10.0.0.0/40": want
// address/prefix-length, such as 10.0.0.0/8 or fd00::/8`.
Result<std::vector<IpNetwork>> parseIpNetworkList(std::string_view text);

// The client address text of `request` for the access log. Empty when the
// peer address cannot be split into host and port or its host is not an IP
// address. A forwarded address is returned exactly as written in its header
// (trimmed); the peer's own address is returned in formatIpAddress form.
std::string deriveClientAddress(const Request& request, const std::vector<IpNetwork>& trustedProxyNetworks);

}  // namespace encore
