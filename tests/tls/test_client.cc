#include "tls/test_client.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace encore::testing_support {
namespace {

void noteAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  static_cast<std::string*>(SSL_get_app_data(ssl))->assign(SSL_alert_desc_string_long(value));
}

}  // namespace

TestClient::TestClient(const ClientOptions& options) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) throw std::runtime_error("SSL_CTX_new");
  if (options.MinVersion < TLS1_2_VERSION) {
    // Old versions are off at the library's default security level.
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_cipher_list(context_, "DEFAULT@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(context_, options.MinVersion);
  SSL_CTX_set_max_proto_version(context_, options.MaxVersion);
  if (!options.Tls12Ciphers.empty() && SSL_CTX_set_cipher_list(context_, options.Tls12Ciphers.c_str()) != 1) {
    throw std::runtime_error("client ciphers " + options.Tls12Ciphers);
  }
  if (!options.Groups.empty() && SSL_CTX_set1_groups_list(context_, options.Groups.c_str()) != 1) {
    throw std::runtime_error("client groups " + options.Groups);
  }
  if (!options.Authority.empty()) {
    if (SSL_CTX_load_verify_locations(context_, options.Authority.c_str(), nullptr) != 1) {
      throw std::runtime_error("client CA " + options.Authority);
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
  SSL_CTX_set_info_callback(context_, noteAlert);
  ssl_ = SSL_new(context_);
  SSL_set_app_data(ssl_, &alert_);
  fromServer_ = BIO_new(BIO_s_mem());
  toServer_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(fromServer_, -1);
  SSL_set_bio(ssl_, fromServer_, toServer_);
  SSL_set_connect_state(ssl_);
  if (!options.Protocols.empty()) {
    std::string wire;
    for (const std::string& name : options.Protocols) {
      wire.push_back(static_cast<char>(name.size()));
      wire += name;
    }
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (!options.ServerName.empty()) {
    SSL_set_tlsext_host_name(ssl_, options.ServerName.c_str());
    if (!options.Authority.empty()) SSL_set1_host(ssl_, options.ServerName.c_str());
  }
  if (options.Session != nullptr) SSL_set_session(ssl_, options.Session);
}

TestClient::~TestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

void TestClient::giveTo(TlsSession& server) {
  char block[16384];
  int n = 0;
  while ((n = BIO_read(toServer_, block, sizeof block)) > 0) {
    server.receive(std::string_view(block, static_cast<size_t>(n)));
  }
}

void TestClient::takeFrom(TlsSession& server) {
  auto pending = server.pendingOutput();
  lastTaken_.assign(reinterpret_cast<const char*>(pending.data()), pending.size());
  if (!pending.empty()) BIO_write(fromServer_, pending.data(), static_cast<int>(pending.size()));
  server.sent(pending.size());
}

bool TestClient::handshakeWith(TlsSession& server, HandshakeProgress* progress) {
  HandshakeProgress last = HandshakeProgress::WantsInput;
  for (int round = 0; round < 10; ++round) {
    bool clientDone = SSL_do_handshake(ssl_) == 1;
    ERR_clear_error();
    giveTo(server);
    last = server.handshake();
    takeFrom(server);
    if (last == HandshakeProgress::Failed) {
      SSL_do_handshake(ssl_);  // to read the alert
      ERR_clear_error();
      break;
    }
    if (last == HandshakeProgress::Done && clientDone) break;
    if (last == HandshakeProgress::Done && SSL_do_handshake(ssl_) == 1) {
      // The client's last flight (TLS 1.2's Finished needs none after the
      // server's); hand on anything it wrote.
      giveTo(server);
      break;
    }
  }
  ERR_clear_error();
  if (progress != nullptr) *progress = last;
  return last == HandshakeProgress::Done && SSL_is_init_finished(ssl_) == 1;
}

void TestClient::write(std::string_view plaintext) {
  size_t written = 0;
  if (SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) != 1) throw std::runtime_error("client write");
}

std::string TestClient::read(int* stop) {
  std::string text;
  char block[4096];
  size_t n = 0;
  int result = 0;
  while ((result = SSL_read_ex(ssl_, block, sizeof block, &n)) == 1) text.append(block, n);
  if (stop != nullptr) *stop = SSL_get_error(ssl_, result);
  ERR_clear_error();
  return text;
}

std::string TestClient::peerName() const {
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  return name;
}

}  // namespace encore::testing_support
