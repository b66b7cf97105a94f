// The reply of one request as the stages and handlers see it. It records the
// status (200 until changed), commits status and headers once, and counts the
// body bytes, which the access log reports. A status recorded after the commit
// is dropped silently.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "server/http/header_map.h"
#include "server/http/response_sink.h"

namespace encore {

class ReplyWriter {
 public:
  explicit ReplyWriter(ResponseSink& sink) : sink_(sink) {}

  // Headers of the reply; changes after the commit are not sent.
  HeaderMap& headers() { return sink_.headers(); }

  // Records `status` unless it is <= 0, unchanged, or the reply is committed.
  void setStatus(int status);
  // Records `status` without the checks of setStatus (used by the not-found
  // fallback before any stage runs). Ignored once committed.
  void forceStatus(int status);
  // Commits the recorded status and the headers; size becomes 0.
  void commitHeader();
  // Commits, then hands `bytes` to the listener; size grows by what it took.
  Result<size_t> write(std::string_view bytes);
  // Commits, then sends `length` bytes of `fd` from `offset`. Returns the
  // bytes sent, and size grows by them: fewer than `length` when the file
  // ended first (it shrank), which cuts the reply short (see
  // ResponseSink::writeFile). Fails when a read or a write fails.
  Result<int64_t> writeFile(int fd, int64_t offset, int64_t length);

  int status() const { return status_; }
  // -1 while nothing is committed, else the body bytes handed over.
  int64_t size() const { return size_; }
  bool isCommitted() const { return size_ != -1; }

 private:
  ResponseSink& sink_;
  int status_ = 200;
  int64_t size_ = -1;
};

}  // namespace encore
