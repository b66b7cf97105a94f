/*
 * Reads request bodies from the connection's input and settles what a handler leaves unread.
 * ConnectionBody::read is the single way in: it runs the hook, remembers failure and end, and
 * leaves the framing to readBody. Draining uses the same read, so a broken rest is noticed there
 * too. The input stands at the next request only once a body has been read to its end.
 */
#include "server/http1/body_readers.h"

#include <algorithm>

#include "common/ascii.h"

namespace encore {
namespace {

constexpr size_t kMaxChunkLine = 4096;
// An unread request body up to this size is drained so the connection can
// be reused; a larger one closes it.
constexpr int64_t kMaxDrainBytes = 256 * 1024;
const char* const kUnexpectedEof = "unexpected EOF";
const char* const kMalformedChunk = "malformed chunked encoding";

}  // namespace

Result<size_t> ConnectionBody::read(char* buffer, size_t capacity) {
  if (onFirstRead_) {
    // The hook is moved out and cleared before it is called, so it runs at most once, even if it
    // were to read the body itself.
    auto hook = std::move(onFirstRead_);
    onFirstRead_ = nullptr;
    hook();
  }
  // A failure is final: after broken framing nobody knows where in the input the body continues,
  // so later reads repeat the first error.
  if (failed_) return fail(failure_);
  if (closed_) return fail("http: invalid Read on closed Body");
  if (sawEnd_) return size_t{0};
  auto n = readBody(buffer, capacity);
  if (!n) {
    failed_ = true;
    failure_ = n.error();
    return n;
  }
  // A declared length ends with its last byte, without a further read. A chunked body reports -1
  // and ends only when a read returns 0.
  if ((*n == 0 && capacity > 0) || unreadLength() == 0) sawEnd_ = true;
  return n;
}

Result<size_t> FixedLengthBody::readBody(char* buffer, size_t capacity) {
  if (remaining_ == 0) return size_t{0};
  // Capping at the rest of the body keeps the read from taking bytes of a following request.
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(capacity)));
  auto n = input_.read(buffer, want);
  if (!n) return n;
  if (*n == 0) return fail(ErrorKind::UnexpectedEof, kUnexpectedEof);
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

Result<void> ChunkedBody::startChunk() {
  std::string_view line;
  switch (input_.readLine(line, kMaxChunkLine)) {
    case InputBuffer::LineStatus::Ok: break;
    case InputBuffer::LineStatus::TooLong: return fail("chunk size line too long");
    default: return fail(ErrorKind::UnexpectedEof, kUnexpectedEof);
  }
  if (line.empty() || line.back() != '\r') return fail(kMalformedChunk);
  line.remove_suffix(1);
  // Extensions after ";" carry nothing we use.
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.size() > 15) return fail(kMalformedChunk);  // 15 hex digits fit int64
  int64_t size = 0;
  for (char c : line) {
    int digit = asciiHexValue(c);
    if (digit < 0) return fail(kMalformedChunk);
    // For "1a" the size grows from 1 to 1 * 16 + 10 = 26.
    size = size * 16 + digit;
  }
  // The last chunk is complete only after its trailer; leaving those lines in the input would make
  // them the start of the next request.
  if (size == 0) {
    auto trailer = readTrailer();
    if (!trailer) return trailer;
    done_ = true;
    return {};
  }
  chunkLeft_ = size;
  inChunk_ = true;
  return {};
}

Result<void> ChunkedBody::readTrailer() {
  // Trailer fields are read and dropped, up to the empty line.
  size_t budget = 1048576;
  for (;;) {
    std::string_view line;
    switch (input_.readLine(line, std::min(budget, kMaxChunkLine))) {
      case InputBuffer::LineStatus::Ok: break;
      case InputBuffer::LineStatus::TooLong: return fail("trailer too long");
      default: return fail(ErrorKind::UnexpectedEof, kUnexpectedEof);
    }
    if (line.empty() || line.back() != '\r') return fail(kMalformedChunk);
    // A lone CR is what remains of the empty line that ends the trailer.
    if (line.size() == 1) return {};
    // The added 1 counts the LF, which is not part of the line; the min keeps the unsigned budget
    // from wrapping below zero.
    budget -= std::min(budget, line.size() + 1);
    if (budget == 0) return fail("trailer too long");
  }
}

Result<size_t> ChunkedBody::readBody(char* buffer, size_t capacity) {
  // This 0 is not taken for the end of the body, since read() asks for a positive capacity too.
  if (capacity == 0) return size_t{0};
  while (!done_ && !inChunk_) {
    auto started = startChunk();
    if (!started) return fail(started.error());
  }
  if (done_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(chunkLeft_, static_cast<int64_t>(capacity)));
  auto n = input_.read(buffer, want);
  if (!n) return n;
  if (*n == 0) return fail(ErrorKind::UnexpectedEof, kUnexpectedEof);
  chunkLeft_ -= static_cast<int64_t>(*n);
  if (chunkLeft_ == 0) {
    // Each chunk's data ends with CRLF.
    std::string_view end = input_.peek(2);
    if (end.size() < 2) return fail(ErrorKind::UnexpectedEof, kUnexpectedEof);
    if (end != "\r\n") return fail(kMalformedChunk);
    input_.discard(2);
    inChunk_ = false;
  }
  return n;
}

std::optional<UnreadBody> judgeUnreadBody(const ConnectionBody& body, bool expectedContinue,
                                          const ClosesAnyway& closing) {
  // Tested first, so this verdict stands even when the connection would close anyway.
  if (expectedContinue && !body.sawEnd()) return UnreadBody::Unreliable;
  if (body.sawEnd() || body.unreadLength() == 0 || closing()) return UnreadBody::Settled;
  // A body the handler gave up on is not drained either: its rest may never
  // come, and the reply must not wait for it.
  if (body.closed()) return UnreadBody::Unreliable;
  // A chunked body's -1 passes this test and is left to the drain. A declared rest of 262143 bytes
  // is drained, one of 262144 is not.
  if (body.unreadLength() >= kMaxDrainBytes) return UnreadBody::TooBig;
  return std::nullopt;
}

UnreadBody settleUnreadBody(ConnectionBody& body, bool expectedContinue, const ClosesAnyway& closing) {
  if (auto judged = judgeUnreadBody(body, expectedContinue, closing)) return *judged;
  char scrap[4096];
  int64_t drained = 0;
  for (;;) {
    auto n = body.read(scrap, sizeof scrap);
    if (!n) return UnreadBody::Unreliable;
    if (*n == 0) return UnreadBody::Settled;
    drained += static_cast<int64_t>(*n);
    // Only chunked bodies can get this far, as their size shows only while reading; exactly 262144
    // bytes followed by the end still settle.
    if (drained > kMaxDrainBytes) return UnreadBody::TooBig;
  }
}

}  // namespace encore
