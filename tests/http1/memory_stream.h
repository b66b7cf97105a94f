// A ByteStream over memory for driving the connection engine in tests. The
// input arrives in pieces of `pieceSize` bytes (1 = one byte at a time), so
// parsers meet every split of the request.
#pragma once

#include <algorithm>
#include <string>

#include "server/runtime/byte_stream.h"

namespace encore::testing_support {

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string input, size_t pieceSize = 1 << 20)
      : input_(std::move(input)), pieceSize_(pieceSize) {}

  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min({capacity, pieceSize_, input_.size() - offset_});
    input_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  Result<void> write(std::string_view bytes) override {
    if (failWrites_) return fail("write: broken pipe");
    output_.append(bytes);
    return {};
  }
  void append(std::string more) { input_ += more; }
  void closeGracefully(std::chrono::milliseconds) override { closed_ = true; }
  std::string peerAddress() const override { return "192.0.2.1:4321"; }

  const std::string& output() const { return output_; }
  bool closed() const { return closed_; }
  size_t unread() const { return input_.size() - offset_; }
  void failWrites() { failWrites_ = true; }

 private:
  std::string input_;
  size_t pieceSize_;
  size_t offset_ = 0;
  std::string output_;
  bool closed_ = false;
  bool failWrites_ = false;
};

}  // namespace encore::testing_support
