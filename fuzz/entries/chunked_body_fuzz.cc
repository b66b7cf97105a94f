// The chunked body decoder. The input is the body as the peer sends it
// (chunk lines, data, last chunk, trailer, and whatever follows).
//
// Properties: the decoding does not depend on the sizes of the reads the
// handler makes (small, uneven and large reads give the same bytes, or the
// same error); an error sticks, and the end of the body stays the end; the
// decoded bytes are never more than the input; and a decoded body encoded
// again in chunks of another size decodes to the same bytes.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "http1/memory_stream.h"
#include "server/http1/body_readers.h"
#include "server/runtime/input_buffer.h"

namespace encore::fuzz {
namespace {

using testing_support::MemoryStream;

struct Decoded {
  bool Ok = false;
  std::string Bytes;  // what was read before the end or the error
  std::string Error;
};

// Decodes `wire` reading `readSizes` in turn (cycling), delivered by the
// stream in pieces of `pieceSize` bytes.
Decoded decode(std::string_view wire, const std::vector<size_t>& readSizes, size_t pieceSize) {
  MemoryStream stream{std::string(wire), pieceSize};
  InputBuffer input(stream);
  ChunkedBody body(input);
  bool hookCalled = false;
  body.onFirstRead([&hookCalled] { hookCalled = true; });
  Decoded decoded;
  std::vector<char> buffer(65536);
  for (size_t turn = 0;; ++turn) {
    const size_t capacity = readSizes[turn % readSizes.size()];
    auto n = body.read(buffer.data(), capacity);
    fuzzRequire(hookCalled, "the first-read hook did not run");
    if (!n) {
      decoded.Error = n.error().Message;
      auto again = body.read(buffer.data(), 1);
      fuzzRequire(!again && again.error().Message == decoded.Error, "a body error did not stick");
      return decoded;
    }
    fuzzRequire(*n <= capacity, "a read returned more than asked");
    if (*n == 0 && capacity > 0) {
      fuzzRequire(body.sawEnd(), "the body ended without sawEnd");
      auto again = body.read(buffer.data(), 16);
      fuzzRequire(again && *again == 0, "a body read past its end returned bytes");
      decoded.Ok = true;
      return decoded;
    }
    decoded.Bytes.append(buffer.data(), *n);
  }
}

std::string encodeChunked(std::string_view bytes, size_t chunkSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string wire;
  while (!bytes.empty()) {
    const std::string_view chunk = bytes.substr(0, chunkSize);
    std::string size;
    for (size_t n = chunk.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    wire += size + ";ext=1\r\n";
    wire += chunk;
    wire += "\r\n";
    bytes.remove_prefix(chunk.size());
  }
  wire += "0\r\nTrailer-Field: x\r\n\r\n";
  return wire;
}

}  // namespace

void fuzzChunkedBody(std::string_view data) {
  const Decoded small = decode(data, {1, 7, 3, 64}, 3);
  const Decoded large = decode(data, {65536}, data.size() + 1);
  fuzzRequire(small.Ok == large.Ok, "decoding succeeds or fails with the read sizes");
  fuzzRequire(small.Error == large.Error, "the decoding error depends on the read sizes");
  if (!small.Ok) return;
  fuzzRequire(small.Bytes == large.Bytes, "the decoded bytes depend on the read sizes");
  fuzzRequire(small.Bytes.size() <= data.size(), "more bytes decoded than sent");

  const Decoded again = decode(encodeChunked(small.Bytes, 5), {4096}, 11);
  fuzzRequire(again.Ok, "a re-encoded body does not decode");
  fuzzRequire(again.Bytes == small.Bytes, "a re-encoded body decodes to other bytes");
}

}  // namespace encore::fuzz
