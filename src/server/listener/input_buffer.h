// Buffered reading from a connection: whole lines for the request head, and
// raw bytes for bodies. Bytes of the next pipelined request stay buffered.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/listener/byte_stream.h"

namespace encore {

class InputBuffer {
 public:
  explicit InputBuffer(ByteStream& stream) : stream_(stream) {}

  enum class LineStatus { Ok, Closed, TooLong, ReadFailed };
  // Reads one line ending in LF and returns it without the LF (a CR before
  // it is kept; the caller decides). `limit` bounds the line length
  // including its LF. Closed means the stream ended before a LF.
  LineStatus readLine(std::string_view& line, size_t limit);

  // Reads up to `capacity` bytes, from the buffer first. 0 at the end of the
  // stream.
  Result<size_t> read(char* out, size_t capacity);

  // Makes at least `count` bytes available if the stream has them, and
  // returns a view of the buffered bytes (possibly fewer than `count`).
  std::string_view peek(size_t count);
  void discard(size_t count) { start_ += count; }

  // With nothing buffered, waits up to `timeout` for input; false when none
  // came. The end of the stream or a failure counts as input: the next read
  // reports it.
  bool awaitInput(std::chrono::milliseconds timeout);

  size_t buffered() const { return end_ - start_; }
  // Gives back memory held after a large request; keeps buffered bytes.
  void compact();

 private:
  // Reads more from the stream; false at the end of the stream or on failure.
  bool fill();
  // Makes room for at least one read's worth of bytes.
  void reserveForRead();

  ByteStream& stream_;
  std::string data_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
  bool ended_ = false;  // the stream reported its end
  Error error_;  // why the stream failed, once failed_
};

}  // namespace encore
