// The multipart/byteranges body. With B the 60-character boundary, T the
// file's media type and CRLF the bytes 0D 0A, two ranges of a 100-byte file
// (bytes=0-9,90-99, T = "audio/mpeg") are laid out as:
//
//   "--" B CRLF                              first delimiter (64 bytes)
//   "Content-Range: bytes 0-9/100" CRLF
//   "Content-Type: audio/mpeg" CRLF
//   CRLF
//   <bytes 0 to 9 of the file>
//   CRLF "--" B CRLF                         later delimiters (66 bytes)
//   "Content-Range: bytes 90-99/100" CRLF
//   "Content-Type: audio/mpeg" CRLF
//   CRLF
//   <bytes 90 to 99 of the file>
//   CRLF "--" B "--" CRLF                    closing delimiter (68 bytes)
//
// Every part has exactly these two header lines, in this order. The CRLF in
// front of a later delimiter belongs to the delimiter, not to the part before
// it (RFC 2046, section 5.1.1). multipartByteRangesLength counts this layout.
#include "delivery/multipart_byteranges.h"

#include <string>

namespace encore {
namespace {

// The delimiter and header lines that go in front of a part's bytes.
std::string partHead(const ByteRange& range, bool first, std::string_view contentType, int64_t size,
                     std::string_view boundary) {
  std::string head;
  if (!first) head += "\r\n";
  head += "--";
  head += boundary;
  head += "\r\nContent-Range: ";
  head += formatContentRange(range, size);
  head += "\r\nContent-Type: ";
  head += contentType;
  head += "\r\n\r\n";
  return head;
}

}  // namespace

Result<int64_t> writeMultipartByteRanges(const std::vector<ByteRange>& ranges, std::string_view contentType,
                                         int64_t size, std::string_view boundary, int fd, ReplyWriter& reply) {
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto head = reply.write(partHead(ranges[i], i == 0, contentType, size, boundary));
    if (!head) return fail(head.error());
    total += static_cast<int64_t>(*head);
    if (ranges[i].Length > 0) {
      auto body = reply.writeFile(fd, ranges[i].First, ranges[i].Length);
      if (!body) return fail(body.error());
      // The file ended within the range: nothing after it could be framed.
      if (*body < ranges[i].Length) return fail(ErrorKind::UnexpectedEof, "unexpected EOF");
      total += *body;
    }
  }
  std::string closing = "\r\n--";
  closing += boundary;
  closing += "--\r\n";
  auto tail = reply.write(closing);
  if (!tail) return fail(tail.error());
  return total + static_cast<int64_t>(*tail);
}

}  // namespace encore
