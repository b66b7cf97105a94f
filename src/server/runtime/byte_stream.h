// The byte stream that one connection runs over. The protocol engine knows
// only this interface, so it is tested and fuzzed with in-memory streams,
// and runs in production over a socket whose waits suspend a task
// (loop_stream.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace encore {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads what is available, blocking until at least one byte arrives.
  // 0 means the peer has closed its sending side.
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
  // Writes all of `bytes`, or fails.
  virtual Result<void> write(std::string_view bytes) = 0;
  // The same, for bytes that more bytes follow at once (a reply head before
  // its file): a socket may hold them back to send both in full packets.
  virtual Result<void> writeBeforeMore(std::string_view bytes) { return write(bytes); }
  // Writes `length` bytes of file `fd` from `offset`. Returns the bytes
  // written: `length`, or fewer when the file ends first (it shrank under
  // us), which leaves the stream sound. Fails when a read or write fails.
  // The default copies through write() in pieces of at most 32 KiB; sockets
  // hand the copy to the kernel.
  virtual Result<int64_t> sendFile(int fd, int64_t offset, int64_t length);

  // Closes the sending side and waits up to `linger` for the peer to close
  // too, discarding what it still sends, so that the peer can read the last
  // reply before the connection goes away.
  virtual void closeGracefully(std::chrono::milliseconds linger) { (void)linger; }

  // The peer as "ip:port" ("[ip6]:port").
  virtual std::string peerAddress() const = 0;
};

}  // namespace encore
