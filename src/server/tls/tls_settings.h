// The operator's TLS settings. TLS is off unless both files are named:
//
//   ENCORE_TLS_CERT_FILE                   PEM: the server's certificate, then
//                                          the chain that leads to its root
//   ENCORE_TLS_KEY_FILE                    PEM: the certificate's private key
//                                          (ECDSA or RSA)
//   ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS   time a new connection has to
//                                          finish its handshake (default 10)
//   ENCORE_TLS_TICKETS                     "on" (the default) or "off":
//                                          whether clients get session
//                                          tickets to resume with
//
// The reader only checks the values; whether the files can be read and fit
// together is the context's business, when it loads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace encore {

inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10'000};

struct TlsSettings {
  std::string CertificateFile;  // empty when TLS is off
  std::string KeyFile;
  std::chrono::milliseconds HandshakeTimeout = kDefaultHandshakeTimeout;
  bool Tickets = true;

  bool enabled() const { return !CertificateFile.empty(); }
};

// The settings through `lookup` (getenv's shape); unset and empty are the
// same. One file named without the other fails with a text naming the
// missing variable; the timeout follows the connection limits' rules (a
// number of seconds above 0 and at most a day, at most three decimals).
Result<TlsSettings> readTlsSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace encore
