// A TLS connection as a ByteStream, for code that runs in a task: reads are
// decrypted from the ciphertext that the connection's LoopStream reads (and
// wait as it waits, under the same body time-out), writes are encrypted and
// sent whole through it (under the same send time-out). The protocol above
// sees plaintext only, through the same interface as over clear text.
//
// sendfile cannot carry TLS: a file body is read into memory a few records'
// worth (about 64 KiB) at a time, encrypted in records of 16 KiB and sent in one
// write, so that a large file costs one piece of memory (and its
// ciphertext) for as long as it is being sent, and nothing after.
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
  // How much of a file is read, encrypted and sent at a time: four records,
  // so that a piece costs one read and one send rather than four of each,
  // and a little less than four full ones, so that their ciphertext (each
  // record adds at most 29 bytes of header, nonce and tag) fits one 64 KiB
  // send. A send just over it costs a second, tiny segment on every piece,
  // which measured as a fifth more CPU per file on loopback.
  static constexpr size_t kRecordOverhead = 64;
  static constexpr size_t kFilePiece = 64 * 1024 - 4 * kRecordOverhead;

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
  // Encrypts `bytes` and sends them with whatever was sealed before.
  Result<void> sealAndSend(std::string_view bytes, bool moreFollows);

  LoopStream& socket_;
  TlsSession& tls_;
};

}  // namespace encore
