// The TCP listener: one socket on all local addresses of the port (an IPv6
// socket that also takes IPv4 clients, else IPv4), one thread per accepted
// connection, each running the HTTP/1.x engine of connection.h.
#pragma once

#include <string>

#include "common/result.h"
#include "server/http/request_handler.h"

namespace encore {

struct ListenerSettings {
  // Where the listen backlog is read from; 128 when it cannot be read.
  std::string BacklogFile = "/proc/sys/net/core/somaxconn";
};

// Listens on `address` (":" + port) and serves until a permanent accept
// failure, which is returned. A failure to listen is returned at once, with a
// text such as "listen tcp :8080: bind: address already in use".
Result<void> listenAndServe(const std::string& address, RequestHandler& handler,
                            const ListenerSettings& settings = {});

// The listen backlog named by `path`, or 128.
int readListenBacklog(const std::string& path);

// Whether an accept(2) failure is worth retrying after a pause.
bool isTemporaryAcceptError(int error);

}  // namespace encore
