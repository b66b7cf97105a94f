// The body of a multipart/byteranges reply, streamed from the file straight
// into the reply: only the small part headers are ever built in memory.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "delivery/byte_ranges.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

// Writes the multipart/byteranges body for `ranges` of the open file `fd`
// (of `size` bytes, media type `contentType`) with `boundary` into `reply`,
// committing the reply's status and headers first if that has not happened.
// The file's bytes go through ReplyWriter::writeFile, in pieces of at most
// 32 KiB (or handed to the kernel). Returns the number of body bytes written,
// which equals multipartByteRangesLength for a 60-character boundary. Stops at
// the first failure and returns it: a read failure, a write the reply refuses,
// or a file that ends within a range (it shrank), which fails with
// ErrorKind::UnexpectedEof. The client then gets fewer bytes than announced,
// and the reply's size tells how many it got.
Result<int64_t> writeMultipartByteRanges(const std::vector<ByteRange>& ranges, std::string_view contentType,
                                         int64_t size, std::string_view boundary, int fd, ReplyWriter& reply);

}  // namespace encore
