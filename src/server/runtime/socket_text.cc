/*
 * Builds log and error texts from errno values and raw socket addresses, choosing the address
 * layout by family before appending the port.
 */
#include "server/runtime/socket_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>

#include "common/ascii.h"

namespace encore {

std::string systemErrorText(const char* call, int error) {
  return std::string(call) + ": " + toAsciiLower(std::strerror(error));
}

// The text is built with append calls: GCC 12 at -O3 raises a false
// -Wrestrict inside the inlined `"[" + std::string(...)` concatenation.
std::string formatSocketAddress(const void* address) {
  const auto* generic = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {0};
  std::string out;
  uint16_t port = 0;
  // Any family but AF_INET is read as sockaddr_in6, so callers must pass one of these two.
  if (generic->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    out.append(text);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = static_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      // The IPv4 part is the last 4 of the 16 bytes, already in the network order inet_ntop
      // expects.
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      out.append(text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      // Brackets keep the address's own colons apart from the port's, as in [::1]:8080.
      out.append(1, '[').append(text).append(1, ']');
    }
    port = ntohs(v6->sin6_port);
  }
  out.append(1, ':').append(std::to_string(port));
  return out;
}

}  // namespace encore
