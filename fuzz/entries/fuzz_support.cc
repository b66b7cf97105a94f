#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace encore::fuzz {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    // Without this exit, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// `text` is a copy of the view, so `rest` may be the caller's same variable.
std::string_view firstLine(std::string_view text, std::string_view& rest) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) {
    rest = {};
    return text;
  }
  rest = text.substr(lf + 1);
  return text.substr(0, lf);
}

int64_t leadingNumber(std::string_view text, int64_t fallback, int64_t limit) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Tested before multiplying, so value cannot overflow: for "26" with limit 25, 2 > (25 - 6) /
    // 10 = 1 returns 25.
    if (value > (limit - digit) / 10) return limit;
    value = value * 10 + digit;
  }
  return value;
}

std::string withoutDates(std::string_view output) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string masked;
  masked.reserve(output.size());
  for (size_t at; (at = output.find(kDate)) != std::string_view::npos;) {
    masked.append(output.substr(0, at + kDate.size()));
    masked.push_back('X');
    const size_t valueEnd = output.find("\r\n", at + kDate.size());
    output.remove_prefix(valueEnd == std::string_view::npos ? output.size() : valueEnd);
  }
  masked.append(output);
  return masked;
}

MemoryFile::MemoryFile(std::string_view contents) {
  fd_ = ::memfd_create("encore-fuzz", MFD_CLOEXEC);
  // The harness itself failing is a bug of the harness, not of the input.
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd_, contents.data() + done, contents.size() - done);
    if (n <= 0) throw std::runtime_error("writing the memory file failed");
    done += static_cast<size_t>(n);
  }
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Opening this path starts at offset 0, while the constructor's writes leave fd() positioned at
// the end.
std::string MemoryFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace encore::fuzz
