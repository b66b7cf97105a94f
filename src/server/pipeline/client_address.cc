#include "server/pipeline/client_address.h"

#include <charconv>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/ascii.h"

namespace encore {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Texts longer than this are no address (the longest IPv6 form with an
// embedded IPv4 part has 45 characters).
constexpr size_t kMaxAddressText = 64;

// The host part of "host:port" or "[host]:port"; nullopt when the text is
// not of that shape (no port separator, or a bare IPv6 address).
std::optional<std::string_view> splitHost(std::string_view hostPort) {
  std::string_view host;
  size_t colon;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    colon = close + 1;
    if (colon >= hostPort.size() || hostPort[colon] != ':') return std::nullopt;
    host = hostPort.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hostPort.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (hostPort.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

bool isTrusted(const IpAddress& address, const std::vector<IpNetwork>& networks) {
  for (const auto& network : networks) {
    if (network.contains(address)) return true;
  }
  return false;
}

// Walks the comma-separated list of a forwarding header from the right: the
// client is the first entry that no trusted proxy added, or the leftmost
// entry when every proxy on the way is trusted. A list that holds anything
// but addresses before the answer is found is not believed at all.
std::optional<std::string_view> forwardedClient(std::string_view value, const std::vector<IpNetwork>& trusted) {
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (size_t i = items.size(); i-- > 0;) {
    std::string_view item = trimAsciiSpace(items[i]);
    auto address = parseIpAddress(item);
    if (!address) return std::nullopt;
    if (i == 0 || !isTrusted(*address, trusted)) return item;
  }
  return std::nullopt;
}

}  // namespace

bool IpAddress::isV4() const {
  for (size_t i = 0; i < kV4MappedPrefix.size(); ++i) {
    if (Bytes[i] != kV4MappedPrefix[i]) return false;
  }
  return true;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  // inet_pton wants a terminated string.
  char buffer[kMaxAddressText + 1];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';

  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buffer, address.Bytes.data()) != 1) return std::nullopt;
    return address;
  }
  uint8_t v4[4];
  if (inet_pton(AF_INET, buffer, v4) != 1) return std::nullopt;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), address.Bytes.begin());
  std::copy(v4, v4 + 4, address.Bytes.begin() + 12);
  return address;
}

std::string formatIpAddress(const IpAddress& address) {
  const auto& b = address.Bytes;
  if (address.isV4()) {
    // Every access-log line formats its client: no format string here, and
    // at most 15 characters, which std::string holds without allocating.
    std::string text;
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) text += '.';
      char digits[3];
      text.append(digits, std::to_chars(digits, digits + sizeof digits, b[i]).ptr);
    }
    return text;
  }

  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups; a single zero group is not compressed.
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) bestStart = start, bestLength = i - start;
  }
  if (bestLength < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool IpNetwork::contains(const IpAddress& address) const {
  int bits = PrefixBits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((address.Bytes[i] & mask) != Base.Bytes[i]) return false;
  }
  return true;
}

Result<IpNetwork> parseIpNetwork(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid network \"{}\"", text)); };
  size_t slash = text.find('/');
  auto address = parseIpAddress(text.substr(0, slash));
  if (!address) return invalid();
  // An IPv4 network counts its prefix over the low 32 bits of the mapped form.
  const bool writtenAsV4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int familyBits = writtenAsV4 ? 32 : 128;
  int prefix = familyBits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return invalid();
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return invalid();
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > familyBits) return invalid();
  }

  IpNetwork network;
  network.PrefixBits = prefix + (128 - familyBits);
  network.Base = *address;
  int bits = network.PrefixBits;
  for (auto& byte : network.Base.Bytes) {
    if (bits >= 8) {
      bits -= 8;
      continue;
    }
    byte = bits <= 0 ? 0 : static_cast<uint8_t>(byte & (0xff << (8 - bits)));
    bits = 0;
  }
  return network;
}

Result<std::vector<IpNetwork>> parseIpNetworkList(std::string_view text) {
  std::vector<IpNetwork> networks;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trimAsciiSpace(text.substr(0, comma));
    if (!entry.empty()) {
      auto network = parseIpNetwork(entry);
      if (!network) {
        return fail(fmt::format("entry \"{}\": want address/prefix-length, such as 10.0.0.0/8 or fd00::/8", entry));
      }
      networks.push_back(*network);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return networks;
}

std::string deriveClientAddress(const Request& request, const std::vector<IpNetwork>& trustedProxyNetworks) {
  auto host = splitHost(trimAsciiSpace(request.RemoteAddr));
  if (!host) return "";
  auto peer = parseIpAddress(*host);
  if (!peer) return "";

  if (isTrusted(*peer, trustedProxyNetworks)) {
    for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
      auto client = forwardedClient(request.Headers.first(header), trustedProxyNetworks);
      if (client) return std::string(*client);
    }
  }
  return formatIpAddress(*peer);
}

}  // namespace encore
