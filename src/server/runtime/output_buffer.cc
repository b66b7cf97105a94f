#include "server/runtime/output_buffer.h"

#include "common/file_copy.h"

namespace encore {
namespace {
// Large enough for a reply head and a short body; larger writes go straight
// to the stream instead of being copied.
constexpr size_t kFlushSize = 16 * 1024;
}  // namespace

void OutputBuffer::trim(size_t kept) {
  if (pending_.empty() && pending_.capacity() > kept) std::string().swap(pending_);
}

Result<void> OutputBuffer::failWith(Error error) {
  failed_ = true;
  error_ = error;
  pending_.clear();
  return fail(std::move(error));
}

Result<void> OutputBuffer::append(std::string_view bytes) {
  if (failed_) return fail(error_);
  if (pending_.size() + bytes.size() <= kFlushSize) {
    pending_.append(bytes);
    return {};
  }
  auto flushed = flush();
  if (!flushed) return flushed;
  if (bytes.size() < kFlushSize) {
    pending_.append(bytes);
    return {};
  }
  auto written = stream_->write(bytes);
  if (!written) return failWith(written.error());
  return {};
}

void OutputBuffer::reserve(size_t bytes) {
  if (!failed_ && pending_.size() + bytes <= kFlushSize) pending_.reserve(pending_.size() + bytes);
}

Result<void> OutputBuffer::flush(bool moreFollows) {
  if (failed_) return fail(error_);
  if (pending_.empty()) return {};
  auto written = moreFollows ? stream_->writeBeforeMore(pending_) : stream_->write(pending_);
  pending_.clear();
  if (!written) return failWith(written.error());
  trim(4 * kFlushSize);
  return {};
}

Result<int64_t> OutputBuffer::sendFile(int fd, int64_t offset, int64_t length) {
  if (failed_) return fail(error_);
  // A small piece joins the buffered bytes (a reply head, usually): one
  // read from the page cache costs less than a send of the head and a
  // sendfile of its own, and the reply can still leave in one write.
  if (length >= 0 && pending_.size() + static_cast<size_t>(length) <= kFlushSize) return readInto(fd, offset, length);
  auto flushed = flush(true);
  if (!flushed) return fail(flushed.error());
  auto sent = stream_->sendFile(fd, offset, length);
  // A file that ends early is not a broken connection: the count says so,
  // and the caller, whose reply is cut short, closes the connection.
  if (!sent) return fail(failWith(sent.error()).error());
  return sent;
}

Result<int64_t> OutputBuffer::readInto(int fd, int64_t offset, int64_t length) {
  // What was read before a failure still goes out, as a partial sendfile
  // would; a file that ends first gives a short count.
  return copyFileInPieces(fd, offset, length, [this](std::string_view piece) -> Result<void> {
    pending_.append(piece);
    return {};
  });
}

}  // namespace encore
