// Request bodies as the handler reads them: a declared length, the chunked
// coding, or nothing. Bytes are pulled from the connection only on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "server/http/request.h"
#include "server/http1/reply_framing.h"
#include "server/runtime/input_buffer.h"

namespace encore {

class ConnectionBody : public BodyReader {
 public:
  // Called before the first read of the body (to send "100 Continue").
  void onFirstRead(std::function<void()> hook) { onFirstRead_ = std::move(hook); }
  // Whether the body has been read to its end.
  bool sawEnd() const { return sawEnd_; }
  // Whether the handler closed the body (see BodyReader::close).
  bool closed() const { return closed_; }
  // Bytes still expected for a declared length; -1 when unknown (chunked).
  virtual int64_t unreadLength() const = 0;

  Result<size_t> read(char* buffer, size_t capacity) final;
  void close() final { closed_ = true; }

 protected:
  virtual Result<size_t> readBody(char* buffer, size_t capacity) = 0;

 private:
  std::function<void()> onFirstRead_;
  bool sawEnd_ = false;
  bool failed_ = false;
  bool closed_ = false;
  Error failure_;
};

class EmptyBody : public ConnectionBody {
 public:
  int64_t unreadLength() const override { return 0; }

 protected:
  Result<size_t> readBody(char*, size_t) override { return size_t{0}; }
};

class FixedLengthBody : public ConnectionBody {
 public:
  FixedLengthBody(InputBuffer& input, int64_t length) : input_(input), remaining_(length) {}
  int64_t unreadLength() const override { return remaining_; }

 protected:
  Result<size_t> readBody(char* buffer, size_t capacity) override;

 private:
  InputBuffer& input_;
  int64_t remaining_;
};

// The chunked coding: "<hex size>[;extensions]CRLF<data>CRLF" ... "0CRLF",
// optional trailer lines, CRLF. Line ends must be CRLF.
class ChunkedBody : public ConnectionBody {
 public:
  explicit ChunkedBody(InputBuffer& input) : input_(input) {}
  int64_t unreadLength() const override { return -1; }

 protected:
  Result<size_t> readBody(char* buffer, size_t capacity) override;

 private:
  Result<void> startChunk();
  Result<void> readTrailer();

  InputBuffer& input_;
  int64_t chunkLeft_ = 0;
  bool inChunk_ = false;
  bool done_ = false;
};

// Whether the connection closes after the reply whatever the request body
// holds. Asked only when a rest is left: most requests have read their body
// to its end (or have none), and the answer takes a look at the reply.
using ClosesAnyway = std::function<bool()>;

// What can be said of the unread rest of `body` without reading it: nothing
// left (or nothing worth draining when the connection is `closing`), too
// big to drain, or not to be trusted. Nothing when only draining can tell.
std::optional<UnreadBody> judgeUnreadBody(const ConnectionBody& body, bool expectedContinue,
                                          const ClosesAnyway& closing);

// Settles what the handler left unread of `body`: the server's discard step
// after the handler, before the head when the head still waits.
// A small rest is read and discarded (at most 262145 bytes), so that the
// connection can carry the next request; a declared rest of 256 KiB or more
// is not even tried. Nothing is drained when the connection is `closing`
// anyway, or when the body waited for "100 Continue" and was never read to
// its end: the peer may or may not send it.
UnreadBody settleUnreadBody(ConnectionBody& body, bool expectedContinue, const ClosesAnyway& closing);

}  // namespace encore
