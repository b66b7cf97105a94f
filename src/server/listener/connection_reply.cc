#include "server/listener/connection_reply.h"

#include <charconv>
#include <ctime>

#include "delivery/media_type/sniff.h"
#include "server/http/http_date.h"
#include "server/http/status_text.h"

namespace encore {
namespace {

// A reply whose whole body fits here gets an exact Content-Length.
constexpr size_t kReplyBufferSize = 2048;
// An unread request body up to this size is drained so the connection can
// be reused; a larger one closes it.
constexpr int64_t kMaxDrainBytes = 256 * 1024;

// The Date line changes once a second; format it once per second per thread.
const std::string& currentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cachedText;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cachedText.empty()) {
    cachedSecond = now;
    cachedText = formatHttpDate(now);
  }
  return cachedText;
}

// A value goes out on one line, without blanks at either end.
void appendHeaderLine(std::string& head, std::string_view name, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '\r' ||
                            value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  head.append(name);
  head.append(": ");
  size_t start = head.size();
  head.append(value);
  for (size_t i = start; i < head.size(); ++i) {
    if (head[i] == '\r' || head[i] == '\n') head[i] = ' ';
  }
  head.append("\r\n");
}

}  // namespace

ConnectionReply::ConnectionReply(OutputBuffer& output, const Request& request, const HeadInfo& info,
                                 ConnectionBody& body)
    : output_(output), request_(request), info_(info), body_(body), continueAllowed_(info.ExpectContinue) {}

bool ConnectionReply::atLeast11() const {
  return request_.ProtoMajor > 1 || (request_.ProtoMajor == 1 && request_.ProtoMinor >= 1);
}

void ConnectionReply::sendContinueIfWanted() {
  if (!continueAllowed_ || committed_) return;
  continueAllowed_ = false;
  if (output_.append("HTTP/1.1 100 Continue\r\n\r\n")) (void)output_.flush();
}

void ConnectionReply::writeHeader(int status) {
  if (committed_) return;
  committed_ = true;
  continueAllowed_ = false;
  status_ = status;
  sentHeaders_ = headers_;
  if (const HeaderMap::Values* lengths = sentHeaders_.find("Content-Length")) {
    std::string_view text = lengths->empty() ? std::string_view() : std::string_view(lengths->front());
    int64_t length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && length >= 0) {
      declaredLength_ = length;
    } else {
      sentHeaders_.remove("Content-Length");
    }
  }
}

Result<size_t> ConnectionReply::write(std::string_view bytes) {
  writeHeader(200);
  if (!statusAllowsBody(status_)) return fail("http: request method or response status code does not allow body");
  if (declaredLength_ != -1 && written_ + static_cast<int64_t>(bytes.size()) > declaredLength_) {
    return fail("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (!headSent_) {
    if (buffer_.size() + bytes.size() <= kReplyBufferSize) {
      buffer_.append(bytes);
      return bytes.size();
    }
    // The body outgrows the buffer while the handler still runs: the head
    // goes out now, framed for streaming.
    std::string first = std::move(buffer_);
    buffer_.clear();
    first.append(bytes);
    sendHead(first);
    auto sent = sendBody(first);
    if (!sent) return fail(sent.error());
    return bytes.size();
  }
  auto sent = sendBody(bytes);
  if (!sent) return fail(sent.error());
  return bytes.size();
}

Result<int64_t> ConnectionReply::writeFile(int fd, int64_t offset, int64_t length) {
  writeHeader(200);
  // Without a declared length, chunking or HEAD the bytes need framing or
  // counting: take the generic copy through write().
  if (declaredLength_ == -1 || isHead() || !statusAllowsBody(status_)) {
    return ResponseSink::writeFile(fd, offset, length);
  }
  if (written_ + length > declaredLength_) return fail("http: wrote more than the declared Content-Length");
  if (!headSent_) {
    std::string first = std::move(buffer_);
    buffer_.clear();
    sendHead(first);
    auto sent = sendBody(first);
    if (!sent) return fail(sent.error());
  }
  auto sent = output_.sendFile(fd, offset, length);
  if (!sent) {
    // Part of the file may be on the wire already: the reply can no
    // longer match its length, so the connection must not be reused.
    closeAfterReply_ = true;
    return sent;
  }
  written_ += *sent;
  return sent;
}

Result<void> ConnectionReply::sendBody(std::string_view bytes) {
  if (bytes.empty() || isHead()) return {};
  if (!chunking_) return output_.append(bytes);
  char size[20];
  auto [end, error] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  (void)error;
  std::string frame(size, end);
  frame += "\r\n";
  auto sent = output_.append(frame);
  if (sent) sent = output_.append(bytes);
  if (sent) sent = output_.append("\r\n");
  return sent;
}

void ConnectionReply::markRequestTooLarge() {
  requestTooLarge_ = true;
  closeAfterReply_ = true;
  if (!committed_) headers_.set("Connection", "close");
}

bool ConnectionReply::settleUnreadBody() {
  // A body that waited for "100 Continue" and never got read: the client may
  // or may not send it, so the connection cannot be trusted for more.
  if (info_.ExpectContinue && !body_.sawEnd()) {
    closeAfterReply_ = true;
    unreadInput_ = true;
    return false;
  }
  if (request_.ContentLength == 0 || closeAfterReply_ || body_.sawEnd()) return false;
  // A body the handler gave up on is not drained either: its rest may never
  // come, and the reply must not wait for it.
  if (body_.closed()) {
    closeAfterReply_ = true;
    unreadInput_ = true;
    return false;
  }
  bool tooBig = false;
  int64_t unread = body_.unreadLength();
  if (unread >= kMaxDrainBytes) {
    tooBig = true;
  } else {
    char scrap[4096];
    int64_t drained = 0;
    for (;;) {
      auto n = body_.read(scrap, sizeof scrap);
      if (!n) {
        closeAfterReply_ = true;
        unreadInput_ = true;
        break;
      }
      if (*n == 0) break;
      drained += static_cast<int64_t>(*n);
      if (drained > kMaxDrainBytes) {
        tooBig = true;
        break;
      }
    }
  }
  return tooBig;
}

void ConnectionReply::sendHead(std::string_view firstBytes) {
  headSent_ = true;
  HeaderMap& h = sentHeaders_;
  const bool allowsBody = statusAllowsBody(status_);
  const std::string_view coding = h.first("Transfer-Encoding");
  const bool hasCoding = !coding.empty();
  std::string setLength, setType, setConnection, setCoding;

  if (handlerDone_ && !hasCoding && allowsBody && !h.contains("Content-Length") &&
      (!isHead() || !firstBytes.empty())) {
    declaredLength_ = static_cast<int64_t>(firstBytes.size());
    setLength = std::to_string(firstBytes.size());
  }

  if (info_.WantsHttp10KeepAlive && (isHead() || declaredLength_ != -1 || !allowsBody)) {
    if (!h.contains("Connection")) setConnection = "keep-alive";
  } else if (!atLeast11() || info_.WantsClose) {
    closeAfterReply_ = true;
  }
  if (h.first("Connection") == "close") closeAfterReply_ = true;

  if (settleUnreadBody()) {
    requestTooLarge_ = true;
    closeAfterReply_ = true;
    h.remove("Connection");
    setConnection = "close";
  }

  if (allowsBody) {
    if (h.first("Content-Encoding").empty() && !h.contains("Content-Type") && !hasCoding &&
        !firstBytes.empty()) {
      setType = sniffMediaType(firstBytes.substr(0, 512));
    }
  } else {
    if (status_ == 304) h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
  }

  if (declaredLength_ != -1 && hasCoding && coding != "identity") {
    h.remove("Content-Length");
    declaredLength_ = -1;
  }

  if (isHead() || !allowsBody) {
    h.remove("Transfer-Encoding");
  } else if (declaredLength_ != -1) {
    h.remove("Transfer-Encoding");
  } else if (atLeast11()) {
    if (hasCoding && coding == "identity") {
      closeAfterReply_ = true;
      h.remove("Transfer-Encoding");
    } else {
      chunking_ = true;
      setCoding = "chunked";
      if (hasCoding && coding == "chunked") h.remove("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 has no chunking: the end of the body is the end of the
    // connection.
    closeAfterReply_ = true;
    h.remove("Transfer-Encoding");
  }
  if (chunking_) h.remove("Content-Length");

  if (closeAfterReply_ && !hasToken(h.first("Connection"), "close")) {
    h.remove("Connection");
    if (atLeast11()) setConnection = "close";
  }

  std::string head;
  head.reserve(256);
  head.append(atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(std::to_string(status_));
  head.push_back(' ');
  std::string_view reason = reasonPhrase(status_);
  head.append(reason.empty() ? "status code " + std::to_string(status_) : std::string(reason));
  head.append("\r\n");
  for (const auto& [name, values] : h) {
    for (const auto& value : values) appendHeaderLine(head, name, value);
  }
  if (!h.contains("Date")) appendHeaderLine(head, "Date", currentHttpDate());
  if (!setLength.empty()) appendHeaderLine(head, "Content-Length", setLength);
  if (!setType.empty()) appendHeaderLine(head, "Content-Type", setType);
  if (!setConnection.empty()) appendHeaderLine(head, "Connection", setConnection);
  if (!setCoding.empty()) appendHeaderLine(head, "Transfer-Encoding", setCoding);
  head.append("\r\n");
  (void)output_.append(head);
}

void ConnectionReply::finish() {
  handlerDone_ = true;
  writeHeader(200);
  if (!headSent_) {
    std::string first = std::move(buffer_);
    buffer_.clear();
    sendHead(first);
    (void)sendBody(first);
  }
  if (chunking_ && !isHead()) (void)output_.append("0\r\n\r\n");
  // A reply shorter than it announced leaves the peer waiting for bytes
  // that will never come: end the connection instead.
  if (!isHead() && declaredLength_ != -1 && statusAllowsBody(status_) && declaredLength_ != written_) {
    closeAfterReply_ = true;
  }
  (void)output_.flush();
}

}  // namespace encore
