// The client address of the access log: the address parsers and formatter,
// the trusted-network list, and the walk over the forwarding headers. The
// input is four lines: the connection's peer ("ip:port" or "[ip6]:port"),
// the trusted proxy networks (as in TRUSTED_PROXY_NETWORKS), the value of
// X-Forwarded-For and the value of X-Real-IP; a missing line is a missing
// header.
//
// Properties: every address that parses formats to a text that parses to the
// same address and formats to itself; every trusted network contains its
// base and writes back to itself; the derived address is empty or an
// address as written in one of the inputs; without trusted networks it is the
// peer itself; and it differs from the peer only when the peer is trusted.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "server/pipeline/client_address.h"

namespace encore::fuzz {
namespace {

void checkAddress(std::string_view text) {
  auto address = parseIpAddress(text);
  if (!address) return;
  const std::string formatted = formatIpAddress(*address);
  auto again = parseIpAddress(formatted);
  fuzzRequire(again.has_value() && *again == *address, "a formatted address parses to another address");
  fuzzRequire(formatIpAddress(*again) == formatted, "formatting an address is not stable");
}

void checkNetwork(const IpNetwork& network) {
  fuzzRequire(network.PrefixBits >= 0 && network.PrefixBits <= 128, "a prefix outside 0 to 128 bits");
  fuzzRequire(network.contains(network.Base), "a network does not contain its base");
  // A network can be written back unless it is an IPv4-mapped base with a
  // prefix shorter than the mapping, which only the IPv6 form can express.
  if (network.Base.isV4() && network.PrefixBits < 96) return;
  const int prefix = network.Base.isV4() ? network.PrefixBits - 96 : network.PrefixBits;
  auto again = parseIpNetwork(formatIpAddress(network.Base) + "/" + std::to_string(prefix));
  fuzzRequire(again.has_value() && *again == network, "a network does not write back to itself");
}

}  // namespace

void fuzzClientAddress(std::string_view data) {
  const std::vector<std::string_view> lines = splitLines(data);
  auto line = [&](size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  for (std::string_view text : lines) checkAddress(text);

  std::vector<IpNetwork> trusted;
  if (auto parsed = parseIpNetworkList(line(1))) trusted = *parsed;
  for (const IpNetwork& network : trusted) checkNetwork(network);

  Request request;
  request.RemoteAddr = std::string(line(0));
  if (lines.size() > 2) request.Headers.add("X-Forwarded-For", std::string(line(2)));
  if (lines.size() > 3) request.Headers.add("X-Real-IP", std::string(line(3)));

  const std::string peer = deriveClientAddress(request, {});
  const std::string client = deriveClientAddress(request, trusted);
  if (!peer.empty()) {
    auto address = parseIpAddress(peer);
    fuzzRequire(address.has_value() && formatIpAddress(*address) == peer, "the peer is not a formatted address");
  }
  if (client == peer) return;
  fuzzRequire(!peer.empty(), "an address derived for a peer that is none");
  bool peerTrusted = false;
  for (const IpNetwork& network : trusted) peerTrusted = peerTrusted || network.contains(*parseIpAddress(peer));
  fuzzRequire(peerTrusted, "a forwarded address believed from an untrusted peer");
  fuzzRequire(parseIpAddress(client).has_value(), "a forwarded client that is no address");
  fuzzRequire(line(2).find(client) != std::string_view::npos || line(3).find(client) != std::string_view::npos,
              "a forwarded client found in neither header");
}

}  // namespace encore::fuzz
