/*
 * Alternates positioned reads with calls to the callback, reusing one buffer, so each view is
 * valid only during its call.
 */
#include "common/file_copy.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace encore {

Result<int64_t> copyFileInPieces(int fd, int64_t offset, int64_t length,
                                 const std::function<Result<void>(std::string_view)>& write) {
  constexpr int64_t kPiece = 32 * 1024;
  // A negative length gives an empty buffer and a result of 0.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(length, 0, kPiece)));
  int64_t done = 0;
  while (done < length) {
    // For 70000 bytes, full reads ask for 32768, 32768, then 4464.
    size_t want = static_cast<size_t>(std::min(length - done, kPiece));
    ssize_t n = ::pread(fd, buffer.data(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read: ") + std::strerror(errno), errno);
    if (n == 0) break;  // the file ended first
    auto written = write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!written) return fail(written.error());
    done += n;
  }
  return done;
}

}  // namespace encore
