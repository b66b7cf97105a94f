// The admin listener: a second, opt-in HTTP listener for operators, with its
// own socket and event loop, that shares nothing with the service's port
// but the service counters. ENCORE_ADMIN_ADDRESS names where it listens:
// "127.0.0.1:9090", "[::1]:9090", "localhost:9090", or ":9090" for every
// local address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/http/request_handler.h"
#include "server/runtime/connection_lifetime.h"

namespace encore {

struct AdminAddress {
  std::string Host;  // empty: every local address
  uint16_t Port = 0;
};

// Parses an ENCORE_ADMIN_ADDRESS value; the error says what is wrong and
// how to write it instead, without naming the setting.
Result<AdminAddress> parseAdminAddress(std::string_view text);

// The time limits of the admin listener's connections: the service's, and
// where the service sets no head or idle limit, 10 s for a head and 60 s
// between requests. The port is for operators' tools, which send a request
// at once and read the reply; a connection that does neither would hold a
// descriptor of the process for as long as it liked.
ConnectionLimits adminConnectionLimits(const ConnectionLimits& service);

// The most connections the admin listener holds at once: a scraper or two
// and a probe need a few, and a flood of them must not take the descriptors
// the service's port needs.
inline constexpr unsigned kAdminConnections = 64;

// Starts listening at `address` and serving `handler` on a thread of its
// own, for the life of the process, with `limits` (adminConnectionLimits)
// and at most kAdminConnections connections. Returns once the socket
// listens, or with the failure to listen ("admin listener: listen tcp
// ..."). `useIoRing` as for the service's own port
// (ListenerSettings::UseIoRing).
Result<void> startAdminListener(const AdminAddress& address, RequestHandler& handler,
                                const ConnectionLimits& limits = adminConnectionLimits({}), bool useIoRing = true);

}  // namespace encore
