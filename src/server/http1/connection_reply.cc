#include "server/http1/connection_reply.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/ascii.h"
#include "media_type/sniff.h"
#include "server/http/content_length.h"
#include "server/http/http_date.h"
#include "server/http/status_text.h"

namespace encore {
namespace {

// A reply whose whole body fits here gets an exact Content-Length.
constexpr size_t kReplyBufferSize = 2048;

// The Date line changes once a second: the loop makes it once per second,
// from its round's reading of the wall clock.
const std::string& currentHttpDate(LoopContext& loop) {
  return loop.replyDate().of(loop.clock().wall(),
                             [](std::time_t second, std::string& text) { text = formatHttpDate(second); });
}

// Every reply writes a few header lines: the head grows once per line, and
// the pieces are copied into place. This is for a value this writer made
// itself (the date, a length, a framing word), which holds nothing to trim
// or to blank out.
void appendOwnHeaderLine(std::string& head, std::string_view name, std::string_view value) {
  const size_t at = head.size();
  head.resize(at + name.size() + 2 + value.size() + 2);
  char* out = head.data() + at;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ':';
  *out++ = ' ';
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\r';
  *out = '\n';
}

// A handler's value goes out on one line, without blanks at either end.
void appendHeaderLine(std::string& head, std::string_view name, std::string_view value) {
  value = trimLinearSpace(value);
  appendOwnHeaderLine(head, name, value);
  // Values hardly ever hold a line break: two quick searches rule it out.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    char* const placed = head.data() + head.size() - 2 - value.size();
    std::replace_if(
        placed, placed + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
}

// The decimal digits of `value`, written into `digits`.
std::string_view decimal(int64_t value, std::array<char, 20>& digits) {
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return {digits.data(), static_cast<size_t>(written.ptr - digits.data())};
}

}  // namespace

ConnectionReply::ConnectionReply(OutputBuffer& output, const Request& request, const HeadInfo& info,
                                 ConnectionBody& body, std::string& bodyBuffer, HeaderMap& headerFields,
                                 LoopContext& loop)
    : output_(output),
      request_(request),
      info_(info),
      body_(body),
      interim_(info.ExpectContinue ? Interim::Wanted : Interim::NotWanted),
      headers_(headerFields),
      buffer_(bodyBuffer),
      loop_(loop) {
  headers_.clear();
}

HeaderMap& ConnectionReply::headers() {
  if (stage_ == Stage::Open) return headers_;
  // Copied only when a handler asks after the commit, which the usual reply
  // never does.
  if (!lateHeaders_) lateHeaders_ = headers_;
  return *lateHeaders_;
}

void ConnectionReply::sendContinueIfWanted() {
  if (interim_ != Interim::Wanted || stage_ != Stage::Open) return;
  interim_ = Interim::Sent;
  if (output_.append("HTTP/1.1 100 Continue\r\n\r\n")) (void)output_.flush();
}

void ConnectionReply::writeHeader(int status) {
  if (stage_ != Stage::Open) return;
  stage_ = Stage::Committed;
  status_ = status;
  if (const HeaderMap::Values* lengths = headers_.find("Content-Length")) {
    auto length = lengths->empty() ? std::nullopt : parseContentLength(lengths->front());
    if (length) {
      declaredLength_ = *length;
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
  if (stage_ == Stage::Committed) {
    buffer_.append(bytes);
    if (buffer_.size() <= kReplyBufferSize) return bytes.size();
    // The body outgrows the buffer while the handler still runs: the head
    // goes out now, framed for streaming.
    auto sent = startStreaming();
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
  if (stage_ == Stage::Committed) {
    auto sent = startStreaming();
    if (!sent) return fail(sent.error());
  }
  auto sent = output_.sendFile(fd, offset, length);
  // On a failure part of the file may be on the wire already, and a short
  // count (the file ended first) leaves the body short: either way the
  // reply can no longer match its length, so the connection must not be
  // reused.
  if (!sent || *sent < length) closing_ = true;
  if (sent) written_ += *sent;
  return sent;
}

Result<void> ConnectionReply::startStreaming() {
  stage_ = Stage::Streaming;
  // The handler may still read the request body: only what is known
  // without reading it shapes the head. The discard step after the handler
  // settles the rest.
  const auto closing = [this] { return closesRegardless(facts(buffer_.size(), false)); };
  return sendHeadAndBuffer(judgeUnreadBody(body_, info_.ExpectContinue, closing).value_or(UnreadBody::Settled));
}

Result<void> ConnectionReply::sendHeadAndBuffer(UnreadBody unread) {
  const ReplyFraming plan = planReplyFraming(facts(buffer_.size(), stage_ == Stage::Finished), unread);
  declaredLength_ = plan.Length;
  framing_ = plan.Framing;
  closing_ = plan.CloseAfter;
  writeHead(plan, buffer_);
  auto sent = sendBody(buffer_);
  buffer_.clear();
  // A large first write does not stay with the connection.
  if (buffer_.capacity() > 2 * kReplyBufferSize) std::string().swap(buffer_);
  return sent;
}

Result<void> ConnectionReply::sendBody(std::string_view bytes) {
  if (bytes.empty() || isHead()) return {};
  if (framing_ != BodyFraming::Chunked) return output_.append(bytes);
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

void ConnectionReply::closeAfterReply() {
  closing_ = true;
  if (stage_ == Stage::Open) headers_.set("Connection", "close");
}

bool ConnectionReply::closesAnyway() const {
  if (closing_ || stage_ == Stage::Streaming) return closing_;
  return closesRegardless(facts(buffer_.size(), true));
}

ReplyFacts ConnectionReply::facts(size_t bufferedBody, bool handlerDone) const {
  ReplyFacts facts;
  facts.Status = status_;
  facts.IsHead = isHead();
  facts.AtLeast11 = info_.AtLeast11;
  facts.WantsClose = info_.WantsClose;
  facts.WantsHttp10KeepAlive = info_.WantsHttp10KeepAlive;
  facts.HandlerDone = handlerDone;
  facts.BufferedBody = bufferedBody;
  facts.DeclaredLength = declaredLength_;
  const auto [connection, encoding, type, coding] =
      headers_.findEach("Connection", "Content-Encoding", "Content-Type", "Transfer-Encoding");
  const auto firstOf = [](const HeaderMap::Values* values) {
    return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
  };
  facts.Connection = firstOf(connection);
  facts.HasConnection = connection != nullptr;
  facts.HasContentEncoding = !firstOf(encoding).empty();
  facts.HasContentType = type != nullptr;
  facts.Coding = firstOf(coding);
  facts.Closing = closing_;
  facts.FramingInDoubt = info_.FramingInDoubt;
  return facts;
}

void ConnectionReply::writeHead(const ReplyFraming& plan, std::string_view firstBytes) {
  // Built and handed to the output without a pause, so one buffer per
  // loop serves every head.
  std::string& head = loop_.headBuffer();
  head.clear();
  std::array<char, 20> statusDigits;
  const std::string_view status = decimal(status_, statusDigits);
  head.append(info_.AtLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(status);
  head.push_back(' ');
  std::string_view reason = reasonPhrase(status_);
  if (reason.empty()) {
    head.append("status code ");
    head.append(status);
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
  std::array<char, 20> lengthDigits;
  if (!headers_.contains("Date")) appendOwnHeaderLine(head, "Date", currentHttpDate(loop_));
  if (plan.AddContentLength) appendOwnHeaderLine(head, "Content-Length", decimal(plan.Length, lengthDigits));
  if (plan.SniffContentType) appendOwnHeaderLine(head, "Content-Type", sniffMediaType(firstBytes.substr(0, 512)));
  if (!plan.ConnectionLine.empty()) appendOwnHeaderLine(head, "Connection", plan.ConnectionLine);
  if (plan.AddChunked) appendOwnHeaderLine(head, "Transfer-Encoding", "chunked");
  head.append("\r\n");
  output_.reserve(head.size() + firstBytes.size());
  (void)output_.append(head);
  if (head.capacity() > 2 * kReplyBufferSize) std::string().swap(head);
}

void ConnectionReply::finish(UnreadBody unread) {
  writeHeader(200);
  if (stage_ == Stage::Committed) {
    stage_ = Stage::Finished;
    (void)sendHeadAndBuffer(unread);
  } else {
    stage_ = Stage::Finished;
    // The head has gone: a rest that could not be discarded can only end
    // the connection.
    if (unread != UnreadBody::Settled) closing_ = true;
  }
  if (framing_ == BodyFraming::Chunked && !isHead()) (void)output_.append("0\r\n\r\n");
  // A reply shorter than it announced leaves the peer waiting for bytes
  // that will never come: end the connection instead.
  if (!isHead() && declaredLength_ != -1 && statusAllowsBody(status_) && declaredLength_ != written_) {
    closing_ = true;
  }
  // The connection sends the reply: at once, or with the loop's other replies.
}

}  // namespace encore
