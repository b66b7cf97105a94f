// A TLS connection as a ByteStream, for code that runs in a task: reads are
// decrypted from the ciphertext that the connection's LoopStream reads (and
// wait as it waits, under the same body time-out), writes are encrypted and
// sent whole through it (under the same send time-out). The protocol above
// sees plaintext only, through the same interface as over clear text.
//
// sendfile cannot carry TLS: a file body is read into memory a record's
// worth (16 KiB) at a time, encrypted and sent, so that a large file costs
// one piece of memory for as long as it is being sent, and nothing after.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/runtime/byte_stream.h"
#include "server/runtime/loop_stream.h"
#include "server/tls/tls_engine.h"

namespace encore {

class TlsStream final : public ByteStream {
 public:
  // The most plaintext a record holds, and so the size of a file's pieces.
  static constexpr size_t kFilePiece = 16 * 1024;

  // Both outlive the stream.
  TlsStream(LoopStream& socket, TlsSession& tls) : socket_(socket), tls_(tls) {}

  Result<size_t> read(char* buffer, size_t capacity) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> writeBeforeMore(std::string_view bytes) override;
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override;
  // close_notify first, then what the socket's stream does.
  void closeGracefully(std::chrono::milliseconds linger) override;
  std::string peerAddress() const override { return socket_.peerAddress(); }

 private:
  // Sends all the ciphertext the session has pending; `moreFollows` as for
  // ByteStream::writeBeforeMore.
  Result<void> sendPending(bool moreFollows);

  LoopStream& socket_;
  TlsSession& tls_;
};

}  // namespace encore
