// Outgoing bytes of one connection, gathered so that a short reply leaves in
// one write. A failed write poisons the connection: later writes fail too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/runtime/byte_stream.h"

namespace encore {

class OutputBuffer {
 public:
  explicit OutputBuffer(ByteStream& stream) : stream_(&stream) {}

  // Writes to `stream` from now on, for a buffer kept to serve another
  // connection once all of the last one's bytes are sent.
  void rebind(ByteStream& stream) { stream_ = &stream; }
  // Gives back storage past `kept` bytes that earlier replies grew, while
  // nothing is buffered.
  void trim(size_t kept);

  Result<void> append(std::string_view bytes);
  // Makes room for `bytes` more to be appended in one piece: a reply head
  // and the short body behind it then take one allocation, not two. More
  // than a flush's worth is not held.
  void reserve(size_t bytes);
  // `moreFollows`: more bytes follow at once (see ByteStream::writeBeforeMore).
  Result<void> flush(bool moreFollows = false);
  // Sends file bytes after what is buffered; a small piece is read into
  // the buffer instead. Returns the bytes taken, fewer than `length` when
  // the file ends first (see ByteStream::sendFile).
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length);

  bool failed() const { return failed_; }

  // For whoever sends the buffered bytes itself (the event loop, in a batch):
  // what is buffered, then how much of it has gone.
  std::string_view pending() const { return pending_; }
  void markSent(size_t count) { pending_.erase(0, count); }

 private:
  Result<void> failWith(Error error);
  // Appends `length` bytes of file `fd` from `offset` to what is buffered.
  Result<int64_t> readInto(int fd, int64_t offset, int64_t length);

  ByteStream* stream_;
  std::string pending_;
  bool failed_ = false;
  Error error_;
};

}  // namespace encore
