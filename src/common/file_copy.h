// Copying a range of an open file through a write callback, in pieces of at
// most 32 KiB so that memory stays bounded whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace encore {

// Copies `length` bytes of `fd` from `offset` on (pread: the file position is
// left alone). Returns the bytes copied: `length`, or fewer when the file ends
// first (it shrank), which is no error here: the caller compares. Fails with
// the read error or with the first error of `write`.
Result<int64_t> copyFileInPieces(int fd, int64_t offset, int64_t length,
                                 const std::function<Result<void>(std::string_view)>& write);

}  // namespace encore
