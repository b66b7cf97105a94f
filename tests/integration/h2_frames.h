// HTTP/2 frames written and read by hand, for tests that send what no
// client would (a header block that never ends, a window never opened, a
// flood) and look at each frame the server answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/server_process.h"

namespace encore::h2_frames {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flag : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum ErrorCode : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kInternalError = 2,
  kRefusedStream = 7,
  kCancel = 8,
  kEnhanceYourCalm = 11,
};

inline std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

// A frame: its 9-byte header, then `payload`.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return bigEndian(payload.size(), 3) + static_cast<char>(type) + static_cast<char>(flags) + bigEndian(stream, 4) +
         std::string(payload);
}

// An HPACK integer with an `prefixBits`-bit prefix, the first byte's high
// bits `first`.
inline std::string hpackInteger(uint8_t first, int prefixBits, uint64_t value) {
  const uint64_t most = (uint64_t{1} << prefixBits) - 1;
  std::string out;
  if (value < most) return std::string(1, static_cast<char>(first | value));
  out += static_cast<char>(first | most);
  value -= most;
  for (; value >= 128; value >>= 7) out += static_cast<char>(0x80 | (value & 0x7f));
  return out + static_cast<char>(value);
}

// A header block of literal fields, never indexed, no Huffman coding.
inline std::string literals(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\x10';
    block += hpackInteger(0, 7, name.size()) + name;
    block += hpackInteger(0, 7, value.size()) + value;
  }
  return block;
}

inline std::string request(std::string method, std::string path) {
  return literals(
      {{":method", std::move(method)}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "a"}});
}

// The preface and an empty SETTINGS, with the ACK of the server's.
inline std::string opening(std::string_view settings = "") {
  return std::string(kPreface) + frame(kSettings, 0, 0, settings) + frame(kSettings, kAck, 0, "");
}

struct Frame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Stream = 0;
  std::string Payload;

  uint32_t word(size_t at) const {
    uint32_t value = 0;
    for (size_t i = at; i < at + 4 && i < Payload.size(); ++i) value = value << 8 | static_cast<uint8_t>(Payload[i]);
    return value;
  }
  // GOAWAY's and RST_STREAM's fields.
  uint32_t lastStream() const { return word(0) & 0x7fffffff; }
  uint32_t errorCode() const { return Type == kGoaway ? word(4) : word(0); }
};

// The next frame, or nothing when the connection ends or `timeout` passes first.
inline std::optional<Frame> readFrame(testing_support::Client& client,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const std::string head = client.readBytes(9, timeout);
  if (head.size() != 9) return std::nullopt;
  Frame read;
  const size_t length =
      static_cast<uint8_t>(head[0]) << 16 | static_cast<uint8_t>(head[1]) << 8 | static_cast<uint8_t>(head[2]);
  read.Type = static_cast<uint8_t>(head[3]);
  read.Flags = static_cast<uint8_t>(head[4]);
  for (int i = 5; i < 9; ++i) read.Stream = read.Stream << 8 | static_cast<uint8_t>(head[i]);
  read.Stream &= 0x7fffffff;
  read.Payload = client.readBytes(length, timeout);
  if (read.Payload.size() != length) return std::nullopt;
  return read;
}

// Reads frames until one of type `type` (on `stream`, unless any) comes;
// nothing when the connection ends first. `skipped` gets the ones before it.
inline std::optional<Frame> readUntil(testing_support::Client& client, uint8_t type,
                                      std::optional<uint32_t> stream = std::nullopt,
                                      std::vector<Frame>* skipped = nullptr,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  while (auto next = readFrame(client, timeout)) {
    if (next->Type == type && (!stream || next->Stream == *stream)) return next;
    if (skipped != nullptr) skipped->push_back(std::move(*next));
  }
  return std::nullopt;
}

}  // namespace encore::h2_frames
