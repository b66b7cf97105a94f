// Whole TLS handshakes over memory: the server side is encore's TlsSession
// from a shared TlsContext, the client the library's own, so each figure is
// both ends' CPU (the client's share is about the server's, a little less
// for ECDSA, where the server signs and the client verifies). The
// certificate is a self-signed one made at start-up, ECDSA P-256 or RSA
// 2048, as the production path would load it. The client leads with an
// X25519 key share, as browsers and curl do, except in the P384First case:
// a client whose system configuration puts P-384 first (as the load
// machines' may), which the server answers with a retry request for X25519
// rather than a P-384 exchange, several times dearer in this library.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/tls/tls_engine.h"

namespace {

using namespace encore;

// A self-signed certificate and its key, written to a temporary directory.
class SelfSigned {
 public:
  explicit SelfSigned(bool rsa) {
    char pattern[] = "/tmp/encore-tls-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    directory_ = pattern;
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(certificateFile().c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(keyFile().c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~SelfSigned() {
    ::unlink(certificateFile().c_str());
    ::unlink(keyFile().c_str());
    ::rmdir(directory_.c_str());
  }
  std::string certificateFile() const { return directory_ + "/cert.pem"; }
  std::string keyFile() const { return directory_ + "/key.pem"; }

 private:
  std::string directory_;
};

using Clock = std::chrono::steady_clock;

// Hands what one side wrote to the other, until both are done; the time
// spent on the server's side is added to `serverTime`.
bool handshake(SSL* client, TlsSession& server, Clock::duration& serverTime) {
  BIO* toServer = SSL_get_wbio(client);
  BIO* fromServer = SSL_get_rbio(client);
  char block[16384];
  for (int round = 0; round < 6; ++round) {
    bool clientDone = SSL_do_handshake(client) == 1;
    int n = BIO_read(toServer, block, sizeof block);
    const Clock::time_point serverStart = Clock::now();
    for (; n > 0; n = BIO_read(toServer, block, sizeof block)) {
      server.receive(std::string_view(block, static_cast<size_t>(n)));
    }
    HandshakeProgress progress = server.handshake();
    auto pending = server.pendingOutput();
    BIO_write(fromServer, pending.data(), static_cast<int>(pending.size()));
    server.sent(pending.size());
    serverTime += Clock::now() - serverStart;
    if (progress == HandshakeProgress::Failed) return false;
    if (progress == HandshakeProgress::Done && (clientDone || SSL_do_handshake(client) == 1)) return true;
  }
  return false;
}

SSL* newClient(SSL_CTX* context, SSL_SESSION* session) {
  SSL* client = SSL_new(context);
  SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(client);
  SSL_set_tlsext_host_name(client, "localhost");
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(client, alpn, sizeof alpn - 1);
  if (session != nullptr) SSL_set_session(client, session);
  return client;
}

void benchHandshake(benchmark::State& state, bool rsa, bool resume, const char* clientGroups = "X25519:P-256") {
  SelfSigned pair(rsa);
  TlsContextOptions options;
  options.CertificateFile = pair.certificateFile();
  options.KeyFile = pair.keyFile();
  auto context = TlsContext::load(options);
  if (!context) {
    state.SkipWithError(context.error().Message.c_str());
    return;
  }
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(clientContext, clientGroups);
  SSL_SESSION* session = nullptr;
  if (resume) {
    SSL* client = newClient(clientContext, nullptr);
    TlsSession server = std::move((*context)->newSession().value());
    Clock::duration ignored{};
    handshake(client, server, ignored);
    char byte;
    SSL_read(client, &byte, 1);  // takes the ticket
    session = SSL_get1_session(client);
    SSL_shutdown(client);
    SSL_free(client);
  }
  Clock::duration serverTime{};
  for (auto _ : state) {
    SSL* client = newClient(clientContext, session);
    const Clock::time_point made = Clock::now();
    TlsSession server = std::move((*context)->newSession().value());
    serverTime += Clock::now() - made;
    if (!handshake(client, server, serverTime) || server.resumed() != resume) {
      state.SkipWithError("the handshake did not go as planned");
      SSL_free(client);
      break;
    }
    SSL_shutdown(client);
    SSL_free(client);
  }
  SSL_SESSION_free(session);
  SSL_CTX_free(clientContext);
  state.SetItemsProcessed(state.iterations());
  // The server's share: its session's making, its reads of the client's
  // flights and its handshake steps (the freeing of the session is left
  // out, a few microseconds).
  state.counters["server_us"] = benchmark::Counter(std::chrono::duration<double, std::micro>(serverTime).count(),
                                                   benchmark::Counter::kAvgIterations);
}

void benchFullHandshakeEcdsa(benchmark::State& state) { benchHandshake(state, false, false); }
void benchFullHandshakeRsa(benchmark::State& state) { benchHandshake(state, true, false); }
void benchResumedHandshake(benchmark::State& state) { benchHandshake(state, false, true); }
void benchFullHandshakeP384First(benchmark::State& state) { benchHandshake(state, false, false, "P-384:X25519"); }

}  // namespace

BENCHMARK(benchFullHandshakeEcdsa)->Unit(benchmark::kMicrosecond);
BENCHMARK(benchFullHandshakeRsa)->Unit(benchmark::kMicrosecond);
BENCHMARK(benchResumedHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(benchFullHandshakeP384First)->Unit(benchmark::kMicrosecond);
