/*
 * Supplies the default file copy of a sink: each piece read goes through write(), whose first
 * failure is passed on.
 */
#include "server/http/response_sink.h"

#include "common/file_copy.h"

namespace encore {

Result<int64_t> ResponseSink::writeFile(int fd, int64_t offset, int64_t length) {
  return copyFileInPieces(fd, offset, length, [this](std::string_view piece) -> Result<void> {
    auto written = write(piece);
    if (!written) return fail(written.error());
    return {};
  });
}

}  // namespace encore
