// Standard output redirected into a pipe for the length of a test, with a
// reader thread that drains it (in pieces of `readSize`, so that a small
// size keeps the pipe full and writers meet a pipe that takes only part of
// a text). finish() puts the old standard output back and returns all that
// was written.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace encore::testing_support {

class StandardOutputCapture {
 public:
  explicit StandardOutputCapture(size_t readSize = 65536) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd_ = ends[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this, readSize] {
      std::vector<char> buffer(readSize);
      for (ssize_t n; (n = ::read(readEnd_, buffer.data(), buffer.size())) > 0;) received_.append(buffer.data(), n);
    });
  }
  ~StandardOutputCapture() { finish(); }
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  bool ok() const { return readEnd_ >= 0; }

  // Once every writer is done: the pipe's last write end closes, and the
  // reader sees its end.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (readEnd_ >= 0) {
      ::close(readEnd_);
      readEnd_ = -1;
    }
    return received_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::string received_;
  std::thread reader_;
};

}  // namespace encore::testing_support
