// A connection for the micro-benchmarks: pipelined requests in from a
// string, replies out to nowhere (only counted).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "server/runtime/byte_stream.h"

namespace encore::bench {

class ReplayStream : public ByteStream {
 public:
  explicit ReplayStream(const std::string& input) : input_(input) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, input_.size() - offset_);
    input_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  Result<void> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::string peerAddress() const override { return "127.0.0.1:40000"; }
  size_t written() const { return written_; }

 private:
  const std::string& input_;
  size_t offset_ = 0;
  size_t written_ = 0;
};

}  // namespace encore::bench
