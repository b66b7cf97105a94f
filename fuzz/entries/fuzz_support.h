// Small helpers shared by the fuzz entries: splitting a text input into
// lines and fields, reading a number leniently, masking the dates of HTTP
// output, and an anonymous in-memory file for the parsers that read files
// by path or by descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace encore::fuzz {

// The lines of `text`, split at LF; the LF is dropped, a CR before it kept.
// A text ending in LF has no empty last line.
std::vector<std::string_view> splitLines(std::string_view text);

// `text` up to its first LF, and (in `rest`) what follows that LF.
std::string_view firstLine(std::string_view text, std::string_view& rest);

// The leading decimal digits of `text` as a number, or `fallback` when it
// has none; the value saturates at `limit`.
int64_t leadingNumber(std::string_view text, int64_t fallback, int64_t limit);

// An HTTP output with every Date value replaced by "X" (the clock may tick
// between runs that are compared), a value cut short by the output's end
// too, so that a reply cut off there still reads as a prefix of the whole.
std::string withoutDates(std::string_view output);

// An anonymous file in memory holding `contents`, reachable by descriptor
// and by a /proc path. Closed when destroyed.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view contents);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  std::string path() const;

 private:
  int fd_ = -1;
};

}  // namespace encore::fuzz
