#include "server/listener/connection_reply.h"

#include <charconv>
#include <ctime>

#include "media_type/sniff.h"
#include "server/http/http_date.h"
#include "server/http/status_text.h"

namespace encore {
namespace {

// A reply whose whole body fits here gets an exact Content-Length.
constexpr size_t kReplyBufferSize = 2048;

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
  while (!value.empty() &&
         (value.front() == ' ' || value.front() == '\t' || value.front() == '\r' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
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
                                 ConnectionBody& body, std::string& bodyBuffer)
    : output_(output),
      request_(request),
      info_(info),
      body_(body),
      continueAllowed_(info.ExpectContinue),
      buffer_(bodyBuffer) {}

HeaderMap& ConnectionReply::headers() {
  if (!committed_) return headers_;
  // Copied only when a handler asks after the commit, which the usual reply
  // never does.
  if (!lateHeadersMade_) {
    lateHeaders_ = headers_;
    lateHeadersMade_ = true;
  }
  return lateHeaders_;
}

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
  if (const HeaderMap::Values* lengths = headers_.find("Content-Length")) {
    std::string_view text = lengths->empty() ? std::string_view() : std::string_view(lengths->front());
    int64_t length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && length >= 0) {
      declaredLength_ = length;
    } else {
      headers_.remove("Content-Length");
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
    buffer_.append(bytes);
    auto sent = sendHeadAndBuffer();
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
    auto sent = sendHeadAndBuffer();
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

Result<void> ConnectionReply::sendHeadAndBuffer() {
  sendHead(buffer_);
  auto sent = sendBody(buffer_);
  buffer_.clear();
  // A large first write does not stay with the connection.
  if (buffer_.capacity() > 2 * kReplyBufferSize) std::string().swap(buffer_);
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

ReplyFacts ConnectionReply::facts(size_t bufferedBody) const {
  ReplyFacts facts;
  facts.Status = status_;
  facts.IsHead = isHead();
  facts.AtLeast11 = atLeast11();
  facts.WantsClose = info_.WantsClose;
  facts.WantsHttp10KeepAlive = info_.WantsHttp10KeepAlive;
  facts.HandlerDone = handlerDone_;
  facts.BufferedBody = bufferedBody;
  facts.DeclaredLength = declaredLength_;
  // One pass over the (sorted, canonical) names instead of a lookup each.
  auto firstOf = [](const HeaderMap::Values& values) {
    return values.empty() ? std::string_view() : std::string_view(values.front());
  };
  for (const auto& [name, values] : headers_) {
    if (name == "Connection") {
      facts.Connection = firstOf(values);
      facts.HasConnection = true;
    } else if (name == "Content-Encoding") {
      facts.HasContentEncoding = !firstOf(values).empty();
    } else if (name == "Content-Type") {
      facts.HasContentType = true;
    } else if (name == "Transfer-Encoding") {
      facts.Coding = firstOf(values);
    }
  }
  facts.Closing = closeAfterReply_;
  return facts;
}

void ConnectionReply::sendHead(std::string_view firstBytes) {
  headSent_ = true;
  const ReplyFacts known = facts(firstBytes.size());
  const UnreadBody unread = settleUnreadBody(body_, info_.ExpectContinue, closesRegardless(known));
  const ReplyFraming plan = planReplyFraming(known, unread);
  declaredLength_ = plan.Length;
  chunking_ = plan.Framing == BodyFraming::Chunked;
  closeAfterReply_ = plan.CloseAfter;
  requestTooLarge_ = requestTooLarge_ || plan.RequestTooLarge;

  // Built and handed to the output without a pause, so one buffer per
  // thread serves every head.
  thread_local std::string head;
  head.clear();
  head.append(atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(std::to_string(status_));
  head.push_back(' ');
  std::string_view reason = reasonPhrase(status_);
  if (reason.empty()) {
    head.append("status code ");
    head.append(std::to_string(status_));
  } else {
    head.append(reason);
  }
  head.append("\r\n");
  for (const auto& [name, values] : headers_) {
    if ((plan.DropContentLength && name == "Content-Length") ||
        (plan.DropTransferEncoding && name == "Transfer-Encoding") ||
        (plan.DropContentType && name == "Content-Type") || (plan.DropConnection && name == "Connection")) {
      continue;
    }
    for (const auto& value : values) appendHeaderLine(head, name, value);
  }
  if (!headers_.contains("Date")) appendHeaderLine(head, "Date", currentHttpDate());
  if (plan.AddContentLength) appendHeaderLine(head, "Content-Length", std::to_string(plan.Length));
  if (plan.SniffContentType) appendHeaderLine(head, "Content-Type", sniffMediaType(firstBytes.substr(0, 512)));
  if (!plan.ConnectionLine.empty()) appendHeaderLine(head, "Connection", plan.ConnectionLine);
  if (plan.AddChunked) appendHeaderLine(head, "Transfer-Encoding", "chunked");
  head.append("\r\n");
  (void)output_.append(head);
  if (head.capacity() > 2 * kReplyBufferSize) std::string().swap(head);
}

void ConnectionReply::finish() {
  handlerDone_ = true;
  writeHeader(200);
  if (!headSent_) (void)sendHeadAndBuffer();
  if (chunking_ && !isHead()) (void)output_.append("0\r\n\r\n");
  // A reply shorter than it announced leaves the peer waiting for bytes
  // that will never come: end the connection instead.
  if (!isHead() && declaredLength_ != -1 && statusAllowsBody(status_) && declaredLength_ != written_) {
    closeAfterReply_ = true;
  }
  // The connection sends the reply: at once, or with the loop's other replies.
}

}  // namespace encore
