// Buffered reading from a connection: the bytes of request heads, lines of
// the chunked coding, and raw bytes for bodies. Bytes of the next pipelined
// request stay buffered. Bytes come either from the stream on demand (inside
// a request) or from whoever reads the socket while no request runs (the
// event loop appends them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/runtime/byte_stream.h"

namespace encore {

class InputBuffer {
 public:
  explicit InputBuffer(ByteStream& stream) : stream_(&stream) {}

  // Reads from `stream` from now on: for a buffer kept to serve another
  // connection once it holds nothing of the last one.
  void rebind(ByteStream& stream) { stream_ = &stream; }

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

  // The bytes buffered so far, not yet consumed.
  std::string_view view() const { return std::string_view(data_.data() + start_, end_ - start_); }
  size_t buffered() const { return end_ - start_; }
  // Reads once more from the stream, blocking; false at its end or on a
  // failure (both are then remembered: see exhausted()).
  bool fillMore() { return fill(); }
  // Adds bytes that were read from the connection elsewhere.
  void append(std::string_view bytes);
  // Records that the stream has ended, or failed, as seen elsewhere.
  void noteEnd() { ended_ = true; }
  void noteFailure(Error error);
  // Whether the stream has ended or failed: nothing more will come.
  bool exhausted() const { return ended_ || failed_; }
  // Gives back memory held after a large request; keeps buffered bytes.
  void compact();

 private:
  // Reads more from the stream; false at the end of the stream or on failure.
  bool fill();
  // Makes room for at least one read's worth of bytes; false when memory
  // ran out, and the input has failed.
  bool reserveForRead();
  // Resizes the buffer to `size` bytes, or fails the input if it cannot.
  bool grow(size_t size);

  ByteStream* stream_;
  std::string data_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
  bool ended_ = false;  // the stream reported its end
  Error error_;         // why the stream failed, once failed_
};

}  // namespace encore
