// A TLS client made with the library itself, talking to a server TlsSession
// over memory: what one writes, the test hands to the other, so a whole
// handshake runs in one thread with no socket.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/tls/tls_engine.h"

namespace encore::testing_support {

struct ClientOptions {
  int MinVersion = TLS1_2_VERSION;
  int MaxVersion = TLS1_3_VERSION;
  std::vector<std::string> Protocols;    // ALPN; none offered when empty
  std::string ServerName = "localhost";  // SNI; none sent when empty
  std::string Tls12Ciphers;              // the library's default when empty
  std::string Groups;                    // the library's default when empty
  std::string Authority;                 // the CA file that must vouch for the server, when set
  SSL_SESSION* Session = nullptr;        // to resume
};

class TestClient {
 public:
  explicit TestClient(const ClientOptions& options);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Runs both sides until both are done or one fails; true when both
  // finished the handshake. The server's last progress is in `progress`.
  bool handshakeWith(TlsSession& server, HandshakeProgress* progress = nullptr);

  // Hands what the server has to send to the client, all of it.
  void takeFrom(TlsSession& server);
  // Hands what the client has to send to the server.
  void giveTo(TlsSession& server);
  // The ciphertext the server sent, as taken by the last takeFrom.
  const std::string& lastTaken() const { return lastTaken_; }

  // Plaintext both ways.
  void write(std::string_view plaintext);
  // Reads what the client can, after taking the server's output; the
  // library's SSL_get_error code of the read that stopped it in `stop`.
  std::string read(int* stop = nullptr);
  void shutdown() { SSL_shutdown(ssl_); }

  // The session to resume with, once tickets have been read (after read()).
  SSL_SESSION* session() const { return SSL_get1_session(ssl_); }
  SSL* ssl() const { return ssl_; }
  // The common name of the certificate the server presented.
  std::string peerName() const;
  // The alert the client received, by the library's long name, or empty.
  const std::string& alertReceived() const { return alert_; }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* fromServer_ = nullptr;  // the client reads this
  BIO* toServer_ = nullptr;    // the client writes this
  std::string lastTaken_;
  std::string alert_;
};

}  // namespace encore::testing_support
