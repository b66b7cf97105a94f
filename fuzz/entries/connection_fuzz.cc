// The whole HTTP/1.x engine on one connection: head parsing, body framing
// (declared length and chunked), 100-continue, the drain of unread bodies,
// the reply framing and pipelining. The input is what the peer sends. The
// request handler is steered by request headers, so that the fuzzer reaches
// every reply shape from plain request text:
//
//   X-Read: N      read at most N body bytes (default: the whole body)
//   X-Piece: N     in reads of N bytes (1 to 65536, default 512)
//   X-Close: any   then give up on the rest of the body (BodyReader::close)
//   X-Status: N    commit status N (100 to 999, default 200)
//   X-Length: T    send "Content-Length: T" as given, valid or not
//   X-Body: N      write N body bytes (at most 70000), in 1000-byte writes
//   X-File: N      then N bytes of a 4096-byte file (fewer if it ends first)
//   X-Echo: T      send T back as the reply header "X-Echo"
//
// Properties: serveConnection never throws; the output is empty or starts
// with "HTTP/1."; and neither the output nor whether the connection was
// closed depends on how the input is split into reads, or on the connection
// falling idle between requests and being resumed. The input is served three
// times: in large reads, a byte at a time, and in 5-byte reads on a stream
// that has nothing to offer at every other wait for the next request.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "listener/memory_stream.h"
#include "server/listener/connection.h"

namespace encore::fuzz {
namespace {

using testing_support::MemoryStream;

constexpr int64_t kMaxReplyBody = 70000;
constexpr size_t kReplyFileSize = 4096;

int64_t headerNumber(const Request& request, std::string_view name, int64_t fallback, int64_t low,
                     int64_t high) {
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

class SteeredHandler : public RequestHandler {
 public:
  void serve(Request& request, ResponseSink& reply) override {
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
};

// The output with every Date value replaced by "X": the clock may tick
// between the runs.
std::string withoutDates(std::string_view output) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string masked;
  masked.reserve(output.size());
  while (true) {
    const size_t at = output.find(kDate);
    const size_t valueEnd = at == std::string_view::npos ? at : output.find("\r\n", at + kDate.size());
    if (valueEnd == std::string_view::npos) break;
    masked.append(output.substr(0, at + kDate.size()));
    masked.push_back('X');
    output.remove_prefix(valueEnd);
  }
  masked.append(output);
  return masked;
}

// A stream that, whenever the engine waits for the next request, has no input
// the first time it is asked and the input the second time.
class IdlingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  std::optional<Result<size_t>> readWithin(char* buffer, size_t capacity, std::chrono::milliseconds) override {
    quiet_ = !quiet_;
    if (quiet_) return std::nullopt;
    return read(buffer, capacity);
  }

 private:
  bool quiet_ = false;
};

struct Served {
  std::string Output;
  bool Closed = false;
};

Served serveInput(std::string_view data, size_t pieceSize, bool idling) {
  IdlingStream idlingStream{std::string(data), pieceSize};
  MemoryStream plainStream{std::string(data), pieceSize};
  MemoryStream& stream = idling ? idlingStream : plainStream;
  SteeredHandler handler;
  try {
    if (idling) {
      // Every idle return is followed by input or the end of the stream, so
      // the number of resumptions is bounded by the input's length.
      ConnectionState state;
      const ConnectionOptions options{.IdleAfter = std::chrono::milliseconds(1)};
      size_t resumptions = 0;
      while (serveConnection(stream, handler, state, options) == ConnectionOutcome::Idle) {
        fuzzRequire(++resumptions <= data.size() + 1, "the connection keeps falling idle");
      }
    } else {
      serveConnection(stream, handler);
    }
  } catch (...) {
    fuzzRequire(false, "serveConnection threw");
  }
  const std::string& output = stream.output();
  fuzzRequire(output.empty() || output.starts_with("HTTP/1."), "the output does not start with HTTP/1.");
  return {withoutDates(output), stream.closed()};
}

}  // namespace

void fuzzConnection(std::string_view data) {
  const Served whole = serveInput(data, data.size() + 1, false);
  const Served bytewise = serveInput(data, 1, false);
  fuzzRequire(whole.Output == bytewise.Output, "the output depends on how the input is split");
  fuzzRequire(whole.Closed == bytewise.Closed, "closing depends on how the input is split");
  const Served resumed = serveInput(data, 5, true);
  fuzzRequire(whole.Output == resumed.Output, "the output changes when the connection idles and resumes");
  fuzzRequire(whole.Closed == resumed.Closed, "closing changes when the connection idles and resumes");
}

}  // namespace encore::fuzz
