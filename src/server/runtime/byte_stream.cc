/*
 * The fallback file copy: each piece goes through the virtual write(), whose result the copier
 * receives.
 */
#include "server/runtime/byte_stream.h"

#include "common/file_copy.h"

namespace encore {

Result<int64_t> ByteStream::sendFile(int fd, int64_t offset, int64_t length) {
  return copyFileInPieces(fd, offset, length, [this](std::string_view piece) { return write(piece); });
}

}  // namespace encore
