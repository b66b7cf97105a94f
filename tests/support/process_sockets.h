// The TCP sockets a process holds, read from /proc: which port a server
// really listens on (it is started with PORT=0 and the kernel picks one),
// and how much of what a client sent the server has not read yet. Only the
// process's own descriptors count, so another process's socket on the same
// port is never mistaken for it.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <optional>
#include <vector>

namespace encore::testing_support {

// One TCP socket among a process's descriptors, as the kernel's tables
// (/proc/<pid>/net/tcp and tcp6) list it.
struct TcpSocket {
  int LocalPort = 0;
  int RemotePort = 0;
  bool Listening = false;
  // Bound to every local address (0.0.0.0 or ::), not one of them.
  bool OnEveryAddress = false;
  // Bytes received and not yet read by the process (for a listening socket,
  // connections waiting to be accepted).
  size_t UnreadBytes = 0;
};

// The TCP sockets, IPv4 and IPv6, that `pid` holds open. Empty when the
// process is gone or holds none.
std::vector<TcpSocket> tcpSocketsOf(pid_t pid);

// The local port of the first socket `pid` listens on every local address
// with, if any: the service's own port.
std::optional<int> listeningPortOf(pid_t pid);
// The local port of the first socket `pid` listens on one local address
// with (a side listener bound to 127.0.0.1, say), if any.
std::optional<int> boundListeningPortOf(pid_t pid);

// The socket `pid` holds for the connection from local port `peerPort`
// (the client's end) to its own `localPort`, if it has accepted it.
std::optional<TcpSocket> acceptedConnection(pid_t pid, int localPort, int peerPort);

}  // namespace encore::testing_support
