// The reply side of one request, implemented by the listener. Status and
// headers are committed once, at the first writeHeader or write; the listener
// then frames the body (Content-Length or chunked) by its own rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "server/http/header_map.h"

namespace encore {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // Headers to send. Changes after the commit are not sent.
  virtual HeaderMap& headers() = 0;
  // Commits `status` and the headers. Later calls do nothing.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes, committing status 200 first if nothing is committed.
  // Returns the number of bytes accepted; fewer than asked only with an error.
  virtual Result<size_t> write(std::string_view bytes) = 0;
  // Appends `length` bytes of the open file `fd` from `offset` on. Returns
  // the bytes appended: `length`, or fewer when the file ends first (it
  // shrank while being sent). Such a short count is not an error, but a
  // body with an announced length is then cut short, and the sink ends the
  // connection after it. Fails when a read or a write fails; what was
  // appended before that is not told. The default copies through write() in
  // pieces of at most 32 KiB; a socket-backed sink may hand the copy to the
  // kernel.
  virtual Result<int64_t> writeFile(int fd, int64_t offset, int64_t length);
};

}  // namespace encore
