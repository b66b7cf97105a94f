#include "support/process_sockets.h"

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace encore::testing_support {
namespace {

// The kernel's number for the LISTEN state in the "st" column.
constexpr int kListenState = 0x0A;

// Socket inodes among /proc/<pid>/fd: each socket links to "socket:[INODE]".
std::set<unsigned long> socketInodesOf(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return inodes;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = directory + "/" + entry->d_name;
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;  // closed meanwhile
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(listing);
  return inodes;
}

// "0100007F:1F90" or a 32-digit IPv6 address: the port is the hex after ':'.
int portOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// Rows of one table, e.g.
//   sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode
//   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 ...
void appendSockets(const std::string& table, const std::set<unsigned long>& inodes, std::vector<TcpSocket>& out) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the column names
  while (std::getline(file, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (!inodes.contains(inode)) continue;
    TcpSocket socket;
    socket.LocalPort = portOf(local);
    socket.RemotePort = portOf(remote);
    socket.Listening = std::stoi(state, nullptr, 16) == kListenState;
    socket.OnEveryAddress = local.find_first_not_of('0') == local.find(':');
    socket.UnreadBytes = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.push_back(socket);
  }
}

}  // namespace

std::vector<TcpSocket> tcpSocketsOf(pid_t pid) {
  std::vector<TcpSocket> sockets;
  const std::set<unsigned long> inodes = socketInodesOf(pid);
  if (inodes.empty()) return sockets;
  // The process's own view of the tables: its network namespace.
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  appendSockets(net + "tcp6", inodes, sockets);
  appendSockets(net + "tcp", inodes, sockets);
  return sockets;
}

std::optional<int> listeningPortOf(pid_t pid) {
  for (const TcpSocket& socket : tcpSocketsOf(pid)) {
    if (socket.Listening && socket.OnEveryAddress) return socket.LocalPort;
  }
  return std::nullopt;
}

std::optional<int> boundListeningPortOf(pid_t pid) {
  for (const TcpSocket& socket : tcpSocketsOf(pid)) {
    if (socket.Listening && !socket.OnEveryAddress) return socket.LocalPort;
  }
  return std::nullopt;
}

std::optional<TcpSocket> acceptedConnection(pid_t pid, int localPort, int peerPort) {
  for (const TcpSocket& socket : tcpSocketsOf(pid)) {
    if (!socket.Listening && socket.LocalPort == localPort && socket.RemotePort == peerPort) return socket;
  }
  return std::nullopt;
}

}  // namespace encore::testing_support
