#include "server/pipeline/reply_writer.h"

namespace encore {

void ReplyWriter::setStatus(int status) {
  if (status <= 0 || status == status_ || isCommitted()) return;
  status_ = status;
}

void ReplyWriter::forceStatus(int status) {
  if (!isCommitted()) status_ = status;
}

void ReplyWriter::commitHeader() {
  if (isCommitted()) return;
  size_ = 0;
  sink_.writeHeader(status_);
}

Result<size_t> ReplyWriter::write(std::string_view bytes) {
  commitHeader();
  auto written = sink_.write(bytes);
  // The sink reports how much it took even on failure only through the
  // error; count what a successful call accepted.
  if (written) size_ += static_cast<int64_t>(*written);
  return written;
}

Result<int64_t> ReplyWriter::writeFile(int fd, int64_t offset, int64_t length) {
  commitHeader();
  auto written = sink_.writeFile(fd, offset, length);
  if (written) size_ += *written;
  return written;
}

}  // namespace encore
