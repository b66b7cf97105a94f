#include "server/runtime/tls_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "server/runtime/socket_text.h"

namespace encore {
namespace {

// Ciphertext is read into the caller's buffer when it is at least this
// large, else into one of this size on the task's stack: a tiny buffer
// would take a record a few bytes per system call.
constexpr size_t kLeastCiphertextRead = 4096;

std::string_view textOf(std::span<const std::byte> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Result<void> TlsStream::sendPending(bool moreFollows) {
  const std::string_view pending = textOf(tls_.pendingOutput());
  if (pending.empty()) return {};
  auto sent = moreFollows ? socket_.writeBeforeMore(pending) : socket_.write(pending);
  if (!sent) return sent;
  tls_.sent(pending.size(), moreFollows);
  return {};
}

Result<void> TlsStream::sealAndSend(std::string_view bytes, bool moreFollows) {
  if (auto sealed = tls_.write(bytes); !sealed) return sealed;
  return sendPending(moreFollows);
}

Result<size_t> TlsStream::read(char* buffer, size_t capacity) {
  char own[kLeastCiphertextRead];
  for (;;) {
    const TlsRead got = tls_.read(std::span<char>(buffer, capacity));
    switch (got.State) {
      case TlsReadState::Data: return got.Bytes;
      // A bare end is an end too: a request that it cut short fails on its
      // own framing, as over clear text.
      case TlsReadState::Closed:
      case TlsReadState::Truncated: return size_t{0};
      case TlsReadState::Failed: return fail(tls_.failure());
      case TlsReadState::WantsInput: break;
    }
    // The peer may wait for what this side owes it before it sends more:
    // the rest of a reply the loop could not send whole, say.
    if (auto sent = sendPending(false); !sent) return fail(sent.error());
    const bool large = capacity >= kLeastCiphertextRead;
    char* wire = large ? buffer : own;
    auto n = socket_.read(wire, large ? capacity : sizeof own);
    if (!n) return fail(n.error());
    if (*n == 0) {
      tls_.receiveEnd();
    } else {
      tls_.receive(std::string_view(wire, *n));
    }
  }
}

Result<void> TlsStream::write(std::string_view bytes) { return sealAndSend(bytes, false); }

// What follows (a file's first piece, usually) leaves in the same write:
// the records are sealed now and wait in the session's output, which every
// later write, read and close sends first.
Result<void> TlsStream::writeBeforeMore(std::string_view bytes) { return tls_.write(bytes); }

Result<int64_t> TlsStream::sendFile(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return int64_t{0};
  // Allocated for this file only: a connection between replies holds none.
  const size_t size = static_cast<size_t>(std::min<int64_t>(length, kFilePiece));
  auto piece = std::make_unique_for_overwrite<char[]>(size);
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(size)));
    const ssize_t n = ::pread(fd, piece.get(), want, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemErrorText("read", errno), errno);
    }
    if (n == 0) break;  // the file shrank under us: fewer bytes than asked
    done += n;
    const bool last = done == length;
    if (auto sent = sealAndSend(std::string_view(piece.get(), static_cast<size_t>(n)), !last); !sent) {
      return fail(sent.error());
    }
  }
  // A short file leaves its last piece waiting for more: send it now.
  if (auto sent = sendPending(false); !sent) return fail(sent.error());
  return done;
}

void TlsStream::closeGracefully(std::chrono::milliseconds linger) {
  tls_.shutdown();
  (void)sendPending(false);
  socket_.closeGracefully(linger);
}

}  // namespace encore
