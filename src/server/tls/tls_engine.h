// TLS termination without sockets. A TlsContext holds what every connection
// shares (the certificate and its key, the protocol profile, the ticket
// keys); a TlsSession is one connection's end of TLS, fed the ciphertext
// its connection received and drained of the ciphertext it has to send, so
// that the same engine serves the ring's operations and plain calls alike.
//
// The profile is fixed: TLS 1.2 and 1.3 only; on 1.2 only ECDHE with
// AES-GCM or ChaCha20-Poly1305; the key exchange on X25519, then P-256
// (which every TLS 1.3 client must support); no compression, renegotiation
// or early data. One certificate serves every name a client asks for.
//
// This header is free of the library's types: only tls_engine.cc knows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random_source.h"
#include "common/result.h"

namespace encore {

class TlsSession;

// Tickets are sealed with a key that is replaced every hour; a key still
// opens its tickets for their lifetime after it stopped sealing new ones,
// and is then forgotten. No key is ever written anywhere.
inline constexpr std::chrono::seconds kTicketKeyRotation{3600};
inline constexpr std::chrono::seconds kTicketLifetime{7200};

using TlsClock = std::function<std::chrono::system_clock::time_point()>;

struct TlsContextOptions {
  std::string CertificateFile;  // PEM: the certificate, then its chain
  std::string KeyFile;          // PEM: its private key
  // The application protocols offered through ALPN, the preferred first.
  // A client that offers ALPN but none of these is refused with the
  // no_application_protocol alert; one that offers none speaks HTTP/1.1.
  std::vector<std::string> Protocols = {"http/1.1"};
  bool Tickets = true;
  RandomSource* Random = nullptr;  // the ticket keys' source; the system's when null
  TlsClock Clock;                  // wall-clock time; the system's when empty
};

class TlsContext {
 public:
  // Loads the pair and builds the profile. The failures are one line each:
  // a file that cannot be read (and why), no certificate in the certificate
  // file, no key in the key file, a key that is not the certificate's.
  static Result<std::unique_ptr<TlsContext>> load(TlsContextOptions options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new server-side session, on the pair loaded last. Safe to call on
  // several threads at once, and alongside reload(). The context must
  // outlive every session it made.
  Result<TlsSession> newSession();

  // Reads the pair again. On success sessions made from now on use the new
  // pair (those made before keep theirs); on failure the current pair stays
  // and the failure is returned, in load()'s words.
  Result<void> reload();

  // Whether either file is no longer the one loaded: another file (device
  // and inode, after following links, as a re-pointed link of a mounted
  // secret swaps them) or another modification time. A file that cannot be
  // examined counts as changed, so that reload() reports why.
  bool filesChanged() const;

  // A line for the log when the loaded certificate is outside its validity
  // at load time (expired, or not valid yet); it still serves.
  std::optional<std::string> certificateWarning() const;
  // The loaded certificate's notAfter, for a metric.
  std::chrono::system_clock::time_point certificateExpiry() const;

  struct State;

 private:
  explicit TlsContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

enum class HandshakeProgress {
  Done,        // the connection is established: read and write plaintext
  WantsInput,  // send what is pending, then wait for more ciphertext
  Failed,      // send what is pending (an alert, where TLS has one), then close
};

enum class TlsVersion : uint8_t { Unknown, Tls12, Tls13 };

enum class TlsReadState {
  Data,        // plaintext was read
  WantsInput,  // nothing to read until more ciphertext arrives
  Closed,      // the peer sent close_notify: the end of its data
  Truncated,   // the input ended without close_notify
  Failed,      // the peer sent something TLS refuses; see failure()
};

struct TlsRead {
  TlsReadState State;
  size_t Bytes = 0;  // with Data: how much plaintext was read
};

// One connection, server side. Not thread-safe, but it keeps no state in
// its thread: between two calls it may move to another thread.
class TlsSession {
 public:
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  // Ciphertext the peer sent, copied into the session.
  void receive(std::span<const std::byte> ciphertext);
  void receive(std::string_view ciphertext) { receive(std::as_bytes(std::span(ciphertext))); }
  // The peer's input has ended (the socket read 0 bytes).
  void receiveEnd();

  // Advances the handshake with what was received.
  HandshakeProgress handshake();

  // Reads decrypted plaintext into `into`: at most one record's worth per
  // call, so a caller reads until WantsInput (or the end) to have it all.
  TlsRead read(std::span<char> into);

  // Encrypts all of `plaintext` into pending output, in records of at most
  // 16 KiB. Fails only once the connection has failed or been shut.
  Result<void> write(std::string_view plaintext);

  // Queues close_notify: nothing is written after it.
  void shutdown();

  // The ciphertext to send: a view valid until the next call other than
  // pendingOutput(), then how much of it the socket took. Once all of it
  // is sent its buffer is freed, unless `moreFollows` says that more is
  // about to be written (the next piece of a file), which then reuses it.
  std::span<const std::byte> pendingOutput() const;
  void sent(size_t bytes, bool moreFollows = false);

  // Whether the session holds nothing in flight: no ciphertext to send, and
  // nothing received that a read has not yet taken (no ciphertext waiting,
  // no part of a record, no decrypted plaintext). Only then may it move to
  // another thread without its connection's socket state going with it.
  bool idle() const;

  // Why the handshake or a read failed, for the log.
  const std::string& failure() const;
  // The alert this side sent, by the library's name for it ("no
  // application protocol"), when it sent one; it is in the pending output
  // until sent.
  std::optional<std::string_view> alertSent() const;

  // Once the handshake is done: the application protocol agreed through
  // ALPN ("http/1.1" for a client that offered none), the name the client
  // asked for (empty when it sent none), whether an earlier session was
  // resumed, and the protocol version.
  std::string_view applicationProtocol() const;
  std::string_view serverName() const;
  bool resumed() const;
  TlsVersion version() const;

  struct State;

 private:
  friend class TlsContext;
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace encore
