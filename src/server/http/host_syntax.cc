#include "server/http/host_syntax.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "common/ascii.h"

namespace encore {
namespace {

constexpr bool isUnreserved(unsigned char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool isSubDelim(unsigned char c) {
  switch (c) {
    // clang-format off
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      // clang-format on
      return true;
    default: return false;
  }
}

// Whether every byte of `text` is one that `allowed` takes or belongs to a
// well-formed "%" escape. Nothing is decoded: an escape only has to have its
// two hex digits.
template <typename Allowed>
bool isEscapedText(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (text.size() - i < 3) return false;  // "%" and two hex digits
      if (!isAsciiHexDigit(text[i + 1]) || !isAsciiHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// The bytes a registered name takes besides escapes, looked up rather than
// tested: every request's Host value is checked byte by byte.
constexpr std::array<bool, 256> kRegNameBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    bytes[c] = isUnreserved(static_cast<unsigned char>(c)) || isSubDelim(static_cast<unsigned char>(c));
  }
  return bytes;
}();

// A non-empty registered name (an IPv4 address is one too).
bool isRegName(std::string_view name) {
  return !name.empty() && isEscapedText(name, [](unsigned char c) { return kRegNameBytes[c]; });
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), the "v" in either case.
bool isIpvFuture(std::string_view text) {
  if (text.empty() || (text.front() != 'v' && text.front() != 'V')) return false;
  size_t dot = text.find('.', 1);
  if (dot == std::string_view::npos || dot == 1) return false;
  for (size_t i = 1; i < dot; ++i) {
    if (!isAsciiHexDigit(static_cast<unsigned char>(text[i]))) return false;
  }
  std::string_view rest = text.substr(dot + 1);
  if (rest.empty()) return false;
  for (unsigned char c : rest) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// The text between the brackets. inet_pton needs a terminated string; the
// longest IPv6 text is INET6_ADDRSTRLEN - 1 bytes, so a stack copy suffices
// and anything longer cannot be an address.
bool isIpLiteral(std::string_view text) {
  if (isIpvFuture(text)) return true;
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  for (unsigned char c : text) {
    if (!isAsciiHexDigit(c) && c != ':' && c != '.') return false;
  }
  std::array<char, INET6_ADDRSTRLEN> terminated{};
  std::memcpy(terminated.data(), text.data(), text.size());
  in6_addr address{};
  return inet_pton(AF_INET6, terminated.data(), &address) == 1;
}

bool isPort(std::string_view port) {
  for (unsigned char c : port) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool isValidAuthorityHost(std::string_view hostAndPort) {
  std::string_view port;
  bool validHost = false;
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) return false;
    validHost = isIpLiteral(hostAndPort.substr(1, close - 1));
    std::string_view after = hostAndPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    // A registered name holds no ":", so the first one starts the port and
    // a second one ("localhost:80:80") fails the digits check.
    size_t colon = hostAndPort.find(':');
    validHost = isRegName(hostAndPort.substr(0, colon));
    if (colon != std::string_view::npos) port = hostAndPort.substr(colon + 1);
  }
  return validHost && isPort(port);
}

bool isValidHostValue(std::string_view value) { return value.empty() || isValidAuthorityHost(value); }

bool isValidUserInfo(std::string_view text) {
  return isEscapedText(text, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

}  // namespace encore
