// The one file that knows the TLS library. Everything a handshake can
// share is made once per loaded pair (the SSL_CTX with its profile, the
// certificate, its chain and its key, the ALPN list) or once per context
// (the ticket cipher, fetched from its provider once rather than looked up
// by name on every ticket); a session costs an SSL object and two buffers.
#include "server/tls/tls_engine.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace encore {
namespace {

using std::chrono::system_clock;

// The TLS 1.2 suites: forward secrecy and an AEAD, nothing else. TLS 1.3's
// three are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// No P-384: the library takes the first key share a client sends that is on
// this list, and its P-384 is generic big-number code, about ten times the
// cost of X25519 for the server. A client that leads with P-384 (some
// systems' default configuration does) is asked to retry with X25519, which
// costs a round trip and no computation.
constexpr const char* kGroups = "X25519:P-256";
constexpr unsigned char kSessionIdContext[] = "encore";

// A client that offers no ALPN speaks HTTP/1.1, whatever else we offer.
constexpr std::string_view kProtocolWithoutAlpn = "http/1.1";

struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  timespec Modified{};

  static FileIdentity of(const struct stat& status) {
    return FileIdentity{status.st_dev, status.st_ino, status.st_mtim};
  }
  bool operator==(const FileIdentity& other) const {
    return Device == other.Device && Inode == other.Inode && Modified.tv_sec == other.Modified.tv_sec &&
           Modified.tv_nsec == other.Modified.tv_nsec;
  }
};

// The library's error queue is per thread; each operation starts with it
// empty and leaves it empty, so that a session that moves to another
// thread leaves nothing behind and finds nothing of another's.
std::string takeLibraryReason() {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code == 0) {
    reason = "no reason given";
  } else if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_HTTP_REQUEST) {
    reason = "the client sent plain HTTP";
  } else if (const char* text = ERR_reason_error_string(code)) {
    reason = text;
  } else {
    reason = "error " + std::to_string(code);
  }
  ERR_clear_error();
  return reason;
}

Result<std::string> readWhole(const std::string& path, const char* what, FileIdentity& identity) {
  auto failure = [&](int code) {
    return fail(std::string("cannot read the ") + what + " \"" + path + "\": " + std::strerror(code), code);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  // The identity is the opened file's, so that a swap between this read
  // and a later look is seen as a change.
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    int code = errno;
    ::close(fd);
    return failure(code);
  }
  identity = FileIdentity::of(status);
  std::string text;
  char block[8192];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return failure(code);
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueCertificate = std::unique_ptr<X509, X509Free>;
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using UniqueChain = std::unique_ptr<STACK_OF(X509), ChainFree>;
using UniqueContext = std::unique_ptr<SSL_CTX, ContextFree>;

UniqueBio memoryOf(const std::string& text) {
  return UniqueBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never asks for a passphrase (the library's default would prompt on the
// terminal): an encrypted key is refused like a missing one.
int noPassphrase(char*, int, int, void*) { return -1; }

std::optional<system_clock::time_point> timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return system_clock::from_time_t(::timegm(&parts));
}

std::string utcText(system_clock::time_point at) {
  std::time_t seconds = system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The ALPN list in its wire form, length-prefixed names, as the selection
// callback compares it with the client's.
Result<std::string> alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& name : protocols) {
    if (name.empty() || name.size() > 255) return fail("invalid ALPN protocol name \"" + name + "\"");
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  if (wire.empty()) return fail("no ALPN protocol to offer");
  return wire;
}

}  // namespace

// The ticket keys, shared by every SSL_CTX a context loads so that a reload
// does not cost the clients their sessions. The newest key seals; a key
// seals for kTicketKeyRotation from its making (the first ticket after that
// makes the next key) and opens its tickets for kTicketLifetime more.
class TicketKeys {
 public:
  struct Key {
    unsigned char Name[16];
    unsigned char Cipher[32];
    unsigned char Mac[32];
    system_clock::time_point MadeAt;
  };
  enum class Found { None, Current, Older };

  TicketKeys(RandomSource& random, const TlsClock& clock) : random_(random), clock_(clock) {}
  ~TicketKeys() {
    for (Key& key : keys_) OPENSSL_cleanse(&key, sizeof key);
  }

  // The key to seal a new ticket with, made when none is due; false when
  // the random source failed (the client then gets no ticket).
  bool sealing(Key& out) {
    const system_clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    forgetExpired(now);
    if (keys_.empty() || now >= keys_.front().MadeAt + kTicketKeyRotation) {
      Key fresh{};
      unsigned char bytes[sizeof fresh.Name + sizeof fresh.Cipher + sizeof fresh.Mac];
      if (!random_.fill(bytes, sizeof bytes)) return false;
      std::memcpy(fresh.Name, bytes, sizeof fresh.Name);
      std::memcpy(fresh.Cipher, bytes + sizeof fresh.Name, sizeof fresh.Cipher);
      std::memcpy(fresh.Mac, bytes + sizeof fresh.Name + sizeof fresh.Cipher, sizeof fresh.Mac);
      OPENSSL_cleanse(bytes, sizeof bytes);
      fresh.MadeAt = now;
      keys_.insert(keys_.begin(), fresh);
    }
    out = keys_.front();
    return true;
  }

  // The key named `name`, while it still opens tickets: Current when it is
  // the one sealing now, Older when the ticket should be replaced.
  Found opening(const unsigned char* name, Key& out) {
    const system_clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    forgetExpired(now);
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (std::memcmp(keys_[i].Name, name, sizeof keys_[i].Name) != 0) continue;
      out = keys_[i];
      return i == 0 && now < keys_[i].MadeAt + kTicketKeyRotation ? Found::Current : Found::Older;
    }
    return Found::None;
  }

 private:
  void forgetExpired(system_clock::time_point now) {
    auto expired = [&](const Key& key) { return now >= key.MadeAt + kTicketKeyRotation + kTicketLifetime; };
    for (Key& key : keys_) {
      if (expired(key)) OPENSSL_cleanse(key.Cipher, sizeof key.Cipher + sizeof key.Mac);
    }
    std::erase_if(keys_, expired);
  }

  RandomSource& random_;
  const TlsClock& clock_;
  std::mutex mutex_;
  std::vector<Key> keys_;  // the newest first; a few at most
};

namespace {

// One loaded pair: the SSL_CTX built around it and what was learnt on the
// way. Sessions hold their own reference to the SSL_CTX, so the pair may go
// (on a reload) while they run.
struct LoadedPair {
  UniqueContext Context;
  FileIdentity CertificateFile;
  FileIdentity KeyFile;
  std::optional<std::string> Warning;
  system_clock::time_point Expiry;
};

}  // namespace

struct TlsContext::State {
  TlsContextOptions Options;
  TlsClock Clock;
  std::string Alpn;
  EVP_CIPHER* TicketCipher = nullptr;
  std::unique_ptr<TicketKeys> Keys;

  mutable std::mutex Mutex;
  std::shared_ptr<const LoadedPair> Current;  // guarded by Mutex

  ~State() { EVP_CIPHER_free(TicketCipher); }

  std::shared_ptr<const LoadedPair> current() const {
    std::lock_guard lock(Mutex);
    return Current;
  }

  Result<std::shared_ptr<const LoadedPair>> loadPair();
};

struct TlsSession::State {
  SSL* Ssl = nullptr;
  // Received ciphertext not yet taken by the library, from InputTaken on.
  std::vector<std::byte> Input;
  size_t InputTaken = 0;
  bool InputEnded = false;
  // Ciphertext to send, from OutputSent on.
  std::vector<std::byte> Output;
  size_t OutputSent = 0;
  bool Broken = false;
  std::string Failure;
  int Alert = -1;

  ~State() { SSL_free(Ssl); }

  bool inputDrained() const { return InputTaken == Input.size(); }
  void failWith(std::string reason) {
    Broken = true;
    Failure = std::move(reason);
  }
};

namespace {

// The session's ends of the wire: the library reads received ciphertext
// from the session's input and writes what it sends to its output, with no
// socket and no locking.
int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* session = static_cast<TlsSession::State*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  session->Output.insert(session->Output.end(), bytes, bytes + size);
  *written = size;
  return 1;
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* session = static_cast<TlsSession::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t available = session->Input.size() - session->InputTaken;
  if (available == 0) {
    // "More later" even once the input has ended: the library takes an end
    // without close_notify for a fatal error, after which it writes nothing,
    // not the reply to a request that came before the end, nor close_notify.
    // The session tells that end from a wait itself (InputEnded).
    *read = 0;
    BIO_set_retry_read(bio);
    return 0;
  }
  size_t n = std::min(available, size);
  std::memcpy(data, session->Input.data() + session->InputTaken, n);
  session->InputTaken += n;
  if (session->inputDrained()) {
    // Nothing kept between flights: an idle connection holds no input.
    session->Input.clear();
    session->Input.shrink_to_fit();
    session->InputTaken = 0;
  }
  *read = n;
  return 1;
}

long bioControl(BIO* bio, int command, long, void*) {
  auto* session = static_cast<TlsSession::State*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(session->Input.size() - session->InputTaken);
    case BIO_CTRL_WPENDING: return static_cast<long>(session->Output.size() - session->OutputSent);
    case BIO_CTRL_EOF: return session->InputEnded && session->inputDrained() ? 1 : 0;
    default: return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* sessionBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "encore tls session");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, bioWrite);
      BIO_meth_set_read_ex(made, bioRead);
      BIO_meth_set_ctrl(made, bioControl);
      BIO_meth_set_create(made, bioCreate);
    }
    return made;
  }();
  return method;
}

// Notes the alerts this side sends, for the caller's log.
void noteAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_WRITE) == 0) return;
  if (auto* session = static_cast<TlsSession::State*>(SSL_get_app_data(ssl))) session->Alert = value & 0xff;
}

// The first of our protocols that the client offers; none is fatal, with
// the no_application_protocol alert.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outSize, const unsigned char* offered,
                   unsigned int offeredSize, void* argument) {
  const std::string& ours = static_cast<TlsContext::State*>(argument)->Alpn;
  for (size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    auto length = static_cast<unsigned char>(ours[i]);
    const auto* name = reinterpret_cast<const unsigned char*>(ours.data() + i + 1);
    for (unsigned int j = 0; j < offeredSize; j += 1u + offered[j]) {
      if (offered[j] == length && j + 1u + length <= offeredSize && std::memcmp(offered + j + 1, name, length) == 0) {
        *out = name;
        *outSize = length;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int ticketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int sealing) {
  auto* context = static_cast<TlsContext::State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  TicketKeys::Key key;
  TicketKeys::Found found = TicketKeys::Found::Current;
  if (sealing != 0) {
    if (!context->Keys->sealing(key)) return 0;
    std::memcpy(name, key.Name, sizeof key.Name);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(context->TicketCipher)) != 1) return -1;
  } else {
    found = context->Keys->opening(name, key);
    if (found == TicketKeys::Found::None) return 0;
  }
  char digest[] = "SHA256";
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.Mac, sizeof key.Mac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  bool ready = EVP_MAC_CTX_set_params(mac, parameters) == 1 &&
               EVP_CipherInit_ex(cipher, context->TicketCipher, nullptr, key.Cipher, iv, sealing) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  if (!ready) return -1;
  return found == TicketKeys::Found::Older ? 2 : 1;
}

// The profile, the same for every pair loaded.
bool applyProfile(SSL_CTX* context, TlsContext::State& state) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(context, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1 ||
      SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext - 1) != 1) {
    return false;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No record buffers held while idle; the chain sent as loaded, never
  // rebuilt from a trust store on each handshake.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_max_early_data(context, 0);
  SSL_CTX_set_recv_max_early_data(context, 0);
  // Tickets carry the whole session, so nothing is kept on the server.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_app_data(context, &state);
  SSL_CTX_set_alpn_select_cb(context, selectProtocol, &state);
  SSL_CTX_set_info_callback(context, noteAlert);
  if (state.Options.Tickets) {
    // One ticket per handshake: each costs a seal, and a client resumes
    // with one.
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_timeout(context, static_cast<long>(kTicketLifetime.count()));
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticketKey) != 1) return false;
  } else {
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const LoadedPair>> TlsContext::State::loadPair() {
  auto pair = std::make_shared<LoadedPair>();
  const std::string& certificatePath = Options.CertificateFile;
  const std::string& keyPath = Options.KeyFile;
  auto certificateText = readWhole(certificatePath, "certificate file", pair->CertificateFile);
  if (!certificateText) return fail(certificateText.error());
  auto keyText = readWhole(keyPath, "key file", pair->KeyFile);
  if (!keyText) return fail(keyText.error());

  ERR_clear_error();
  UniqueBio certificates = memoryOf(*certificateText);
  UniqueBio keys = memoryOf(*keyText);
  if (!certificates || !keys) return fail("TLS: out of memory reading the certificate");
  UniqueCertificate leaf(PEM_read_bio_X509_AUX(certificates.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return fail("no certificate in the certificate file \"" + certificatePath + "\"");
  }
  UniqueChain chain(sk_X509_new_null());
  while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, noPassphrase, nullptr)) {
    sk_X509_push(chain.get(), next);
  }
  // The chain ends where no further PEM block starts; any other stop is a
  // block that is not a certificate.
  unsigned long stop = ERR_peek_last_error();
  if (stop != 0 && !(ERR_GET_LIB(stop) == ERR_LIB_PEM && ERR_GET_REASON(stop) == PEM_R_NO_START_LINE)) {
    return fail("an unreadable certificate in the chain of \"" + certificatePath + "\": " + takeLibraryReason());
  }
  ERR_clear_error();

  UniqueKey key(PEM_read_bio_PrivateKey(keys.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail("no private key in the key file \"" + keyPath + "\" (an unencrypted PEM key is wanted)");
  }
  if (!EVP_PKEY_is_a(key.get(), "EC") && !EVP_PKEY_is_a(key.get(), "RSA")) {
    return fail("the key in \"" + keyPath + "\" is neither an ECDSA nor an RSA key");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("the key in \"" + keyPath + "\" does not match the certificate in \"" + certificatePath + "\"");
  }

  pair->Context.reset(SSL_CTX_new(TLS_server_method()));
  if (!pair->Context || !applyProfile(pair->Context.get(), *this) ||
      SSL_CTX_use_cert_and_key(pair->Context.get(), leaf.get(), key.get(), chain.get(), 1) != 1) {
    return fail("cannot set up TLS with \"" + certificatePath + "\": " + takeLibraryReason());
  }

  auto notBefore = timeOf(X509_get0_notBefore(leaf.get()));
  auto notAfter = timeOf(X509_get0_notAfter(leaf.get()));
  if (!notBefore || !notAfter) return fail("unreadable validity dates in \"" + certificatePath + "\"");
  pair->Expiry = *notAfter;
  const system_clock::time_point now = Clock();
  if (now >= *notAfter) {
    pair->Warning = "TLS: the certificate in \"" + certificatePath + "\" expired on " + utcText(*notAfter);
  } else if (now < *notBefore) {
    pair->Warning = "TLS: the certificate in \"" + certificatePath + "\" is not valid until " + utcText(*notBefore);
  }
  return std::shared_ptr<const LoadedPair>(std::move(pair));
}

TlsContext::TlsContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::load(TlsContextOptions options) {
  auto state = std::make_unique<State>();
  state->Clock = options.Clock ? options.Clock : TlsClock([] { return system_clock::now(); });
  RandomSource& random = options.Random != nullptr ? *options.Random : systemRandom();
  auto alpn = alpnWire(options.Protocols);
  if (!alpn) return fail(alpn.error());
  state->Alpn = std::move(*alpn);
  state->Options = std::move(options);
  state->Keys = std::make_unique<TicketKeys>(random, state->Clock);
  if (sessionBioMethod() == nullptr) return fail("TLS: cannot set up the session buffers");
  // Fetched once: naming the cipher on each ticket would look it up in the
  // provider's tables, under their lock, every time.
  state->TicketCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (state->TicketCipher == nullptr) return fail("TLS: no AES-256-CBC cipher for the session tickets");
  auto pair = state->loadPair();
  if (!pair) return fail(pair.error());
  state->Current = std::move(*pair);
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(state)));
}

Result<void> TlsContext::reload() {
  auto pair = state_->loadPair();
  if (!pair) return fail(pair.error());
  std::lock_guard lock(state_->Mutex);
  state_->Current = std::move(*pair);
  return {};
}

bool TlsContext::filesChanged() const {
  auto pair = state_->current();
  auto changed = [](const std::string& path, const FileIdentity& loaded) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 || !(FileIdentity::of(status) == loaded);
  };
  return changed(state_->Options.CertificateFile, pair->CertificateFile) ||
         changed(state_->Options.KeyFile, pair->KeyFile);
}

std::optional<std::string> TlsContext::certificateWarning() const { return state_->current()->Warning; }

std::chrono::system_clock::time_point TlsContext::certificateExpiry() const { return state_->current()->Expiry; }

Result<TlsSession> TlsContext::newSession() {
  // The SSL takes its own reference to the SSL_CTX, so a reload after this
  // leaves the session on the pair it started with.
  auto pair = state_->current();
  auto session = std::make_unique<TlsSession::State>();
  session->Ssl = SSL_new(pair->Context.get());
  BIO* wire = session->Ssl != nullptr ? BIO_new(sessionBioMethod()) : nullptr;
  if (wire == nullptr) {
    ERR_clear_error();
    return fail("TLS: cannot make a session (out of memory)");
  }
  BIO_set_data(wire, session.get());
  SSL_set_bio(session->Ssl, wire, wire);
  SSL_set_app_data(session->Ssl, session.get());
  SSL_set_accept_state(session->Ssl);
  return TlsSession(std::move(session));
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

void TlsSession::receive(std::span<const std::byte> ciphertext) {
  state_->Input.insert(state_->Input.end(), ciphertext.begin(), ciphertext.end());
}

void TlsSession::receiveEnd() { state_->InputEnded = true; }

HandshakeProgress TlsSession::handshake() {
  State& session = *state_;
  if (session.Broken) return HandshakeProgress::Failed;
  ERR_clear_error();
  int done = SSL_do_handshake(session.Ssl);
  if (done == 1) return HandshakeProgress::Done;
  int error = SSL_get_error(session.Ssl, done);
  if (session.InputEnded && session.inputDrained()) {
    ERR_clear_error();
    session.failWith("the input ended during the handshake");
  } else if (error == SSL_ERROR_WANT_READ) {
    return HandshakeProgress::WantsInput;
  } else {
    session.failWith("handshake failed: " + takeLibraryReason());
  }
  return HandshakeProgress::Failed;
}

TlsRead TlsSession::read(std::span<char> into) {
  State& session = *state_;
  if (session.Broken) return {TlsReadState::Failed};
  if ((SSL_get_shutdown(session.Ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return {TlsReadState::Closed};
  ERR_clear_error();
  size_t bytes = 0;
  if (SSL_read_ex(session.Ssl, into.data(), into.size(), &bytes) == 1) return {TlsReadState::Data, bytes};
  int error = SSL_get_error(session.Ssl, 0);
  if (error == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return {TlsReadState::Closed};
  }
  if (session.InputEnded && session.inputDrained()) {
    ERR_clear_error();
    return {TlsReadState::Truncated};
  }
  if (error == SSL_ERROR_WANT_READ) return {TlsReadState::WantsInput};
  session.failWith("TLS read failed: " + takeLibraryReason());
  return {TlsReadState::Failed};
}

Result<void> TlsSession::write(std::string_view plaintext) {
  State& session = *state_;
  if (session.Broken) return fail("TLS write on a failed connection: " + session.Failure);
  if (plaintext.empty()) return {};
  ERR_clear_error();
  // The output takes every byte, so one call encrypts them all.
  size_t written = 0;
  if (SSL_write_ex(session.Ssl, plaintext.data(), plaintext.size(), &written) != 1 || written != plaintext.size()) {
    return fail("TLS write failed: " + takeLibraryReason());
  }
  return {};
}

void TlsSession::shutdown() {
  State& session = *state_;
  if (session.Broken || SSL_is_init_finished(session.Ssl) == 0) return;
  ERR_clear_error();
  // 0 (ours sent, the peer's not yet seen) and 1 are both fine here.
  if (SSL_shutdown(session.Ssl) < 0) ERR_clear_error();
}

std::span<const std::byte> TlsSession::pendingOutput() const {
  return std::span<const std::byte>(state_->Output).subspan(state_->OutputSent);
}

void TlsSession::sent(size_t bytes, bool moreFollows) {
  State& session = *state_;
  session.OutputSent = std::min(session.OutputSent + bytes, session.Output.size());
  if (session.OutputSent == session.Output.size()) {
    session.Output.clear();
    if (!moreFollows) session.Output.shrink_to_fit();
    session.OutputSent = 0;
  }
}

bool TlsSession::idle() const {
  const State& session = *state_;
  return session.OutputSent == session.Output.size() && session.inputDrained() && SSL_has_pending(session.Ssl) == 0;
}

const std::string& TlsSession::failure() const { return state_->Failure; }

std::optional<std::string_view> TlsSession::alertSent() const {
  if (state_->Alert < 0) return std::nullopt;
  return std::string_view(SSL_alert_desc_string_long(state_->Alert));
}

std::string_view TlsSession::applicationProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(state_->Ssl, &name, &size);
  if (size == 0) return kProtocolWithoutAlpn;
  return std::string_view(reinterpret_cast<const char*>(name), size);
}

std::string_view TlsSession::serverName() const {
  const char* name = SSL_get_servername(state_->Ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool TlsSession::resumed() const { return SSL_session_reused(state_->Ssl) == 1; }

TlsVersion TlsSession::version() const {
  switch (SSL_version(state_->Ssl)) {
    case TLS1_3_VERSION: return TlsVersion::Tls13;
    case TLS1_2_VERSION: return TlsVersion::Tls12;
    default: return TlsVersion::Unknown;
  }
}

}  // namespace encore
