#include "steered_handler.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace encore::fuzz {
namespace {

constexpr int64_t kMaxReplyBody = 70000;
constexpr size_t kReplyFileSize = 4096;

int64_t headerNumber(const Request& request, std::string_view name, int64_t fallback, int64_t low, int64_t high) {
  std::string_view text = request.Headers.first(name);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return std::clamp(value, low, high);
}

const MemoryFile& replyFile() {
  static const MemoryFile file([] {
    std::string bytes(kReplyFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }());
  return file;
}

}  // namespace

void SteeredHandler::serve(Request& request, ResponseSink& reply) {
  /* read the body */
  const int64_t readLimit = headerNumber(request, "X-Read", INT64_MAX, 0, INT64_MAX);
  const auto piece = static_cast<size_t>(headerNumber(request, "X-Piece", 512, 1, 65536));
  std::vector<char> buffer(piece);
  int64_t bodyRead = 0;
  while (bodyRead < readLimit) {
    const auto want = static_cast<size_t>(std::min<int64_t>(readLimit - bodyRead, static_cast<int64_t>(piece)));
    auto n = request.Body->read(buffer.data(), want);
    if (!n || *n == 0) break;
    bodyRead += static_cast<int64_t>(*n);
  }
  if (request.Headers.contains("X-Close")) request.Body->close();

  /* reply */
  if (request.Headers.contains("X-Echo")) reply.headers().set("X-Echo", std::string(request.Headers.first("X-Echo")));
  if (request.Headers.contains("X-Length")) {
    reply.headers().set("Content-Length", std::string(request.Headers.first("X-Length")));
  }
  if (request.Headers.contains("X-Status")) {
    reply.writeHeader(static_cast<int>(headerNumber(request, "X-Status", 200, 100, 999)));
  }
  int64_t bodyLeft = headerNumber(request, "X-Body", 0, 0, kMaxReplyBody);
  const std::string chunk(1000, 'x');
  while (bodyLeft > 0) {
    const auto n = static_cast<size_t>(std::min<int64_t>(bodyLeft, 1000));
    if (!reply.write(std::string_view(chunk).substr(0, n))) break;
    bodyLeft -= static_cast<int64_t>(n);
  }
  const int64_t fileBytes = headerNumber(request, "X-File", 0, 0, 2 * kReplyFileSize);
  if (fileBytes > 0) (void)reply.writeFile(replyFile().fd(), 0, fileBytes);
}

}  // namespace encore::fuzz
