// A file that shrinks while its reply is sent: truncated once, as soon as a
// given number of bytes has gone out. Test sinks and streams call sent()
// after each write.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace encore::testing_support {

class TruncateOnce {
 public:
  // Cuts `path` to `to` bytes once `after` bytes have gone out.
  TruncateOnce(std::string path, size_t after, off_t to) : path_(std::move(path)), after_(after), to_(to) {}

  // `total`: the bytes gone out so far.
  void sent(size_t total) {
    if (done_ || total < after_) return;
    done_ = true;
    EXPECT_EQ(::truncate(path_.c_str(), to_), 0);
  }

 private:
  std::string path_;
  size_t after_;
  off_t to_;
  bool done_ = false;
};

}  // namespace encore::testing_support
