// A TLS connection in a real event loop, fed from the client's side: the
// handshake, the record layer and what lies past it (the decrypted input of
// the HTTP/1.x engine, its replies sealed and sent from the round and from
// the task, the ends of a connection), with and without io_uring.
//
// The first byte of the input says how the client behaves:
//
//   0x01  the library's own client makes a real handshake first; without
//         it every byte of the input goes to the server as it is, from the
//         ClientHello on
//   0x02  that client speaks TLS 1.2 only (else 1.2 or 1.3)
//   0x04  it offers ALPN "http/1.1" (else no ALPN)
//   0x08  it ends with close_notify before the bare end of its socket
//   0x10  one piece goes out per round of the loop (else all at once), so
//         that pieces meet the connection waiting, mid-record or serving
//
// The rest is pieces, each a two-byte header: the top two bits of the first
// byte its kind, the other fourteen bits its length, then that many bytes
// (fewer at the input's end). The kinds: 0 plaintext that the client seals
// into records, 1 bytes sent as they are (garbage in the record stream,
// a record cut short), 2 the client's close_notify, 3 a key update (a
// renegotiation on TLS 1.2, which the server refuses). Without the
// client's handshake every piece is sent as it is. The request handler is
// steered by request headers (steered_handler.h).
//
// Real handshakes are random, so no input can get past one on its own: the
// client's handshake and sealing let the fuzzer reach what a connection
// does once established, and the raw pieces let it break that connection
// anywhere. Every input runs with the ring and with plain calls, so each
// one reaches both ways of reading and sending, and the two must agree.
//
// Properties: no crash or leak (the sanitizers); once the client's input is
// over and its socket ended, the server closes the connection within a
// bounded number of rounds of the loop; all the server sends is whole TLS
// records; a client that sent no handshake of its own never gets a
// protocol session opened; the library's client always completes its
// handshake, and the plaintext it reads is empty or starts with "HTTP/1.",
// the same with the ring as with plain calls up to where one of them ended
// (a bad record may cut one off sooner, when the other had served more).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "server/http1/http_server.h"
#include "server/runtime/loop_connection.h"
#include "server/tls/tls_engine.h"
#include "steered_handler.h"
#include "support/temp_dir.h"
#include "tls/test_certificates.h"
#include "tls/test_client.h"

namespace encore::fuzz {
namespace {

using testing_support::ClientOptions;
using testing_support::TestClient;

// Far more rounds than any input's work takes once the client has ended:
// a connection still open after them goes round without end.
constexpr unsigned kMostRoundsAfterTheEnd = 2000;
// Only a connection that is never closed gets this far in real time.
constexpr auto kNeverClosed = std::chrono::seconds(5);

enum class PieceKind { Sealed, Raw, CloseNotify, KeyUpdate };

struct Piece {
  PieceKind Kind;
  std::string_view Bytes;
};

struct Script {
  bool Handshake = false;
  bool Tls12 = false;
  bool OfferAlpn = false;
  bool CloseNotifyAtEnd = false;
  bool OnePerRound = false;
  std::vector<Piece> Pieces;
};

Script scriptOf(std::string_view data) {
  Script script;
  if (data.empty()) return script;
  const auto flags = static_cast<unsigned char>(data[0]);
  script.Handshake = (flags & 0x01) != 0;
  script.Tls12 = (flags & 0x02) != 0;
  script.OfferAlpn = (flags & 0x04) != 0;
  script.CloseNotifyAtEnd = (flags & 0x08) != 0;
  script.OnePerRound = (flags & 0x10) != 0;
  data.remove_prefix(1);
  while (data.size() >= 2) {
    const auto first = static_cast<unsigned char>(data[0]);
    const size_t length = (static_cast<size_t>(first & 0x3f) << 8) | static_cast<unsigned char>(data[1]);
    data.remove_prefix(2);
    auto kind = static_cast<PieceKind>(first >> 6);
    std::string_view bytes;
    if (kind == PieceKind::Sealed || kind == PieceKind::Raw) {
      bytes = data.substr(0, length);
      data.remove_prefix(bytes.size());
    }
    if (!script.Handshake) {
      if (bytes.empty()) continue;
      kind = PieceKind::Raw;
    }
    script.Pieces.push_back({kind, bytes});
  }
  return script;
}

// The certificate is made once for the process, with the openssl command;
// the context keeps the pair in memory, so its files can go at once.
TlsContext& serverContext() {
  static const std::unique_ptr<TlsContext> context = [] {
    testing_support::TempDir directory;
    const testing_support::TestCertificates certificates(directory);
    const testing_support::CertificatePair pair = certificates.make("localhost");
    TlsContextOptions options;
    options.CertificateFile = pair.Certificate;
    options.KeyFile = pair.Key;
    auto loaded = TlsContext::load(options);
    fuzzRequire(static_cast<bool>(loaded), "the fuzzer's certificate does not load");
    return std::move(*loaded);
  }();
  return *context;
}

// The protocol, counting the sessions it opens.
class CountingProtocol final : public ProtocolFactory {
 public:
  explicit CountingProtocol(RequestHandler& handler) : inner_(httpProtocol(handler)) {}
  std::unique_ptr<ProtocolSession> open(ByteStream& stream, LoopContext& loop) override {
    ++opened;
    return inner_->open(stream, loop);
  }
  void recycle(std::unique_ptr<ProtocolSession> resting, LoopContext& loop) override {
    inner_->recycle(std::move(resting), loop);
  }
  unsigned opened = 0;

 private:
  std::shared_ptr<ProtocolFactory> inner_;
};

// Whether `bytes` is a sequence of whole TLS records.
bool wholeRecords(std::string_view bytes) {
  while (!bytes.empty()) {
    if (bytes.size() < 5) return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    const size_t length =
        (static_cast<size_t>(static_cast<unsigned char>(bytes[3])) << 8) | static_cast<unsigned char>(bytes[4]);
    // A record's ciphertext is at most 2^14 + 2048 bytes. The version is
    // not looked at: an alert before any version is agreed carries the one
    // the client's hello named, whatever that was.
    if (type < 20 || type > 23 || length > 16384 + 2048 || bytes.size() < 5 + length) {
      return false;
    }
    bytes.remove_prefix(5 + length);
  }
  return true;
}

// The client's end of the socket pair, watched by the same loop as the
// server's connection: it plays the script, reads all that the server
// sends (and decrypts it, with its own TLS), and once the server has
// closed, lets the loop end when the server's connection is gone too.
class Peer final : public EventLoop::Watcher {
 public:
  Peer(int fd, const Script& script, EventLoop& loop, LoopConnections& connections)
      : fd_(fd), script_(script), loop_(loop), connections_(connections) {
    if (script.Handshake) {
      ClientOptions options;
      if (script.Tls12) options.MinVersion = options.MaxVersion = TLS1_2_VERSION;
      if (script.OfferAlpn) options.Protocols = {"http/1.1"};
      client_ = std::make_unique<TestClient>(options);
    }
  }

  // Sends the ClientHello, or with no client of its own the first pieces.
  void begin() {
    if (client_ != nullptr) return advanceHandshake();
    playScript();
  }

  void onEvents(uint32_t) override {
    if (ended) return;
    sendOut();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        if (client_ != nullptr) BIO_write(SSL_get_rbio(client_->ssl()), buffer, static_cast<int>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return serverClosed();
    }
    if (client_ != nullptr && !handshakeDone) return advanceHandshake();
    readPlaintext();
  }

  // At the end of each round: the next piece, when they go one a round.
  void roundEnded() {
    if (ended) return;
    if (finished_ && ++roundsAfterTheEnd > kMostRoundsAfterTheEnd) {
      tooManyRounds = true;
      loop_.stop();
      return;
    }
    if (started_ && !finished_ && script_.OnePerRound) playScript();
  }

  void onTimer() override { loop_.stop(); }

  std::string received;   // every byte the server sent
  std::string plaintext;  // what the client decrypted of it
  bool handshakeDone = false;
  bool ended = false;
  bool tooManyRounds = false;
  unsigned roundsAfterTheEnd = 0;

 private:
  void advanceHandshake() {
    SSL* ssl = client_->ssl();
    const int done = SSL_do_handshake(ssl);
    ERR_clear_error();
    takeClientOutput();
    sendOut();
    if (done != 1) return;
    handshakeDone = true;
    readPlaintext();
    playScript();
  }

  // Sends the next piece, or all of them; after the last, the end.
  void playScript() {
    started_ = true;
    while (next_ < script_.Pieces.size()) {
      // A piece that puts nothing on the wire (an empty one, a write after
      // close_notify) wakes nobody: the next goes at once.
      if (play(script_.Pieces[next_++]) && script_.OnePerRound) return;
    }
    if (finished_) return;
    finished_ = true;
    if (client_ != nullptr && script_.CloseNotifyAtEnd) {
      (void)SSL_shutdown(client_->ssl());
      ERR_clear_error();
      takeClientOutput();
    }
    endOut_ = true;
    sendOut();
  }

  // Whether the piece put bytes on the wire, which bring the next round.
  bool play(const Piece& piece) {
    const size_t queued = out_.size();
    SSL* ssl = client_ != nullptr ? client_->ssl() : nullptr;
    size_t written = 0;
    switch (piece.Kind) {
      case PieceKind::Raw: out_.append(piece.Bytes); break;
      case PieceKind::Sealed:
        if (!piece.Bytes.empty()) (void)SSL_write_ex(ssl, piece.Bytes.data(), piece.Bytes.size(), &written);
        break;
      case PieceKind::CloseNotify: (void)SSL_shutdown(ssl); break;
      case PieceKind::KeyUpdate:
        if (SSL_version(ssl) == TLS1_3_VERSION) {
          (void)SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        } else {
          (void)SSL_renegotiate(ssl);
        }
        (void)SSL_do_handshake(ssl);  // writes the message
        break;
    }
    ERR_clear_error();
    if (client_ != nullptr) takeClientOutput();
    const bool some = out_.size() > queued;
    sendOut();
    return some;
  }

  void takeClientOutput() {
    char block[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(client_->ssl()), block, sizeof block)) > 0;) {
      out_.append(block, static_cast<size_t>(n));
    }
  }

  // What is queued goes as far as the socket takes it; the rest on its
  // next edge. Once the script is over and all is sent, the socket's end.
  void sendOut() {
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        out_.clear();  // the server has gone: what it sent is still to be read
        break;
      }
      out_.erase(0, static_cast<size_t>(n));
    }
    if (endOut_ && !shutOut_) {
      shutOut_ = true;
      ::shutdown(fd_.get(), SHUT_WR);
    }
  }

  void readPlaintext() {
    if (client_ == nullptr || !handshakeDone) return;
    SSL* ssl = client_->ssl();
    char block[16384];
    size_t n = 0;
    while (SSL_read_ex(ssl, block, sizeof block, &n) == 1) plaintext.append(block, n);
    ERR_clear_error();
    takeClientOutput();  // a key update's answer, say
    sendOut();
  }

  // The server has closed its side: close ours, so that a lingering close
  // ends, and stop once the server's connection has gone.
  void serverClosed() {
    if (client_ != nullptr) {
      BIO_set_mem_eof_return(SSL_get_rbio(client_->ssl()), 0);
      if (!handshakeDone) {
        (void)SSL_do_handshake(client_->ssl());
        ERR_clear_error();
      }
      readPlaintext();
    }
    loop_.unwatch(fd_.get());
    fd_.reset();
    ended = true;
    loop_.cancelTimer(*this);
    connections_.drain([this] { loop_.stop(); });
  }

  UniqueFd fd_;
  const Script& script_;
  EventLoop& loop_;
  LoopConnections& connections_;
  std::unique_ptr<TestClient> client_;
  std::string out_;  // bytes for the server that the socket has not yet taken
  size_t next_ = 0;  // the next piece
  bool started_ = false;
  bool finished_ = false;  // every piece is played
  bool endOut_ = false;    // the socket's end goes after out_
  bool shutOut_ = false;
};

struct Outcome {
  std::string Plaintext;
  bool HandshakeDone = false;
};

Outcome serveThroughRealLoop(const Script& script, bool useRing) {
  int pair[2];
  fuzzRequire(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0, "socketpair");
  SteeredHandler handler;
  CountingProtocol protocol(handler);
  const ConnectionLimits noLimits;  // the connection must end by the input alone
  EventLoop loop([] { return LoopClock::now(); }, {.UseRing = useRing});
  LoopConnections connections;
  Peer peer(pair[1], script, loop, connections);
  fuzzRequire(static_cast<bool>(loop.open()), "the loop does not start");
  fuzzRequire(static_cast<bool>(loop.watch(pair[1], EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, peer)),
              "the loop does not watch the peer");
  loop.onRoundEnd([&peer](LoopTime, LoopTime) { peer.roundEnded(); });
  loop.setTimer(peer, loop.now() + kNeverClosed);
  LoopConnection::start(pair[0], "peer:1", loop, protocol, noLimits, connections, &serverContext());
  peer.begin();
  loop.run();
  fuzzRequire(!peer.tooManyRounds, "the connection went on for rounds after its client had ended");
  fuzzRequire(peer.ended, "the server never closed a connection whose client had ended");
  fuzzRequire(wholeRecords(peer.received), "the server sent something other than whole TLS records");
  if (!script.Handshake) fuzzRequire(protocol.opened == 0, "a session was opened without a handshake");
  if (script.Handshake) {
    fuzzRequire(peer.handshakeDone, "the library's own client did not complete its handshake");
    fuzzRequire(peer.plaintext.empty() || peer.plaintext.starts_with("HTTP/1."),
                "the plaintext does not start with HTTP/1.");
  }
  return {withoutDates(peer.plaintext), peer.handshakeDone};
}

}  // namespace

void fuzzTlsRecords(std::string_view data) {
  const Script script = scriptOf(data);
  const Outcome plain = serveThroughRealLoop(script, false);
  const Outcome ring = serveThroughRealLoop(script, true);
  const std::string& shorter = plain.Plaintext.size() <= ring.Plaintext.size() ? plain.Plaintext : ring.Plaintext;
  const std::string& longer = plain.Plaintext.size() <= ring.Plaintext.size() ? ring.Plaintext : plain.Plaintext;
  fuzzRequire(longer.starts_with(shorter), "the plaintext differs between the ring and plain calls");
}

}  // namespace encore::fuzz
