// An in-memory ResponseSink for testing stages, handlers and file delivery
// without a socket. It keeps what a client would see: the committed status,
// a snapshot of the headers at the commit, and the body bytes.
#pragma once

#include <string>

#include "server/http/request.h"
#include "server/http/response_sink.h"

namespace encore::testing_support {

class RecordingSink : public ResponseSink {
 public:
  HeaderMap& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (committed_) return;
    committed_ = true;
    status_ = status;
    sentHeaders_ = headers_;
    ++commits_;
  }
  Result<size_t> write(std::string_view bytes) override {
    writeHeader(200);
    if (failWrites_) return fail("write: broken pipe");
    body_.append(bytes);
    return bytes.size();
  }

  bool committed() const { return committed_; }
  int status() const { return status_; }
  const HeaderMap& sentHeaders() const { return sentHeaders_; }
  const std::string& body() const { return body_; }
  int commits() const { return commits_; }
  void failWrites() { failWrites_ = true; }

 private:
  HeaderMap headers_;
  HeaderMap sentHeaders_;
  bool committed_ = false;
  bool failWrites_ = false;
  int status_ = 0;
  int commits_ = 0;
  std::string body_;
};

// A request body served from memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, data_.size() - offset_);
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace encore::testing_support
