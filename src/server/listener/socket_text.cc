/*
 * Turns error numbers and binary socket addresses into the short texts used in messages, keeping
 * no state between calls.
 */
#include "server/listener/socket_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace encore {

std::string systemErrorText(const char* call, int error) {
  std::string text = std::strerror(error);
  for (char& c : text) {
    // Lowers ASCII letters only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(call) + ": " + text;
}

std::string formatSocketAddress(const void* address) {
  const auto* generic = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (generic->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = static_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    in_addr v4{};
    // A mapped address holds its IPv4 part in the last 4 of 16 bytes, after a 12-byte prefix.
    std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6->sin6_port));
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  // The brackets keep the port's colon apart from those of the address. Ports are stored in
  // network order: bytes 0x1F 0x90 give 8080.
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace encore
