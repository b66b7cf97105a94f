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

namespace encore {

struct AdminAddress {
  std::string Host;  // empty: every local address
  uint16_t Port = 0;
};

// Parses an ENCORE_ADMIN_ADDRESS value; the error says what is wrong and
// how to write it instead, without naming the setting.
Result<AdminAddress> parseAdminAddress(std::string_view text);

// Starts listening at `address` and serving `handler` on a thread of its
// own, for the life of the process. Returns once the socket listens, or
// with the failure to listen ("admin listener: listen tcp ..."). `useIoRing`
// as for the service's own port (ListenerSettings::UseIoRing).
Result<void> startAdminListener(const AdminAddress& address, RequestHandler& handler, bool useIoRing = true);

}  // namespace encore
