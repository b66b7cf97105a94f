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
// the first failure (a read failure, a file shorter than a range needs, or a
// write the reply refuses) and returns it; the client then gets fewer bytes
// than announced.
Result<int64_t> writeMultipartByteRanges(const std::vector<ByteRange>& ranges, std::string_view contentType,
                                         int64_t size, std::string_view boundary, int fd, ReplyWriter& reply);

}  // namespace encore
