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
  // What bounds the waits of readBounded(), for a protocol that reads its
  // connection itself between requests (HTTP/2 reads frames in one task
  // for as long as the connection lasts) and so chooses the limit that
  // fits what it waits for (connection_lifetime.h names them).
  enum class ReadBound {
    Body,  // the body limit, for each wait, as read()
    Idle,  // the idle limit, counted from the first read under it
    Head,  // the head limit, counted from the first read under it
    Send,  // the send limit, counted from the first read under it
  };
  // Reads as read() does, its waits bounded by `bound`: counted from now
  // when the bound differs from the last call's, or `restart`. A wait past
  // the bound fails with ETIMEDOUT; past the idle limit the stream stays
  // sound (the protocol may still say goodbye), past the others it is
  // over, as after read()'s. A wait that interrupt() ends fails with EINTR,
  // the stream as it was. The default is read(), with neither.
  virtual Result<size_t> readBounded(char* buffer, size_t capacity, ReadBound bound, bool restart) {
    (void)bound;
    (void)restart;
    return read(buffer, capacity);
  }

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
