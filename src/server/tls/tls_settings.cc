#include "server/tls/tls_settings.h"

#include <optional>
#include <string_view>

#include "common/time_limit.h"

namespace encore {
namespace {

const char* valueOf(const std::function<const char*(const char*)>& lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr || *value == '\0' ? nullptr : value;
}

}  // namespace

Result<TlsSettings> readTlsSettings(const std::function<const char*(const char*)>& lookup) {
  TlsSettings settings;
  const char* certificate = valueOf(lookup, "ENCORE_TLS_CERT_FILE");
  const char* key = valueOf(lookup, "ENCORE_TLS_KEY_FILE");
  if (certificate != nullptr && key == nullptr) {
    return fail("ENCORE_TLS_CERT_FILE is set but ENCORE_TLS_KEY_FILE is not: TLS needs both files");
  }
  if (key != nullptr && certificate == nullptr) {
    return fail("ENCORE_TLS_KEY_FILE is set but ENCORE_TLS_CERT_FILE is not: TLS needs both files");
  }
  if (certificate != nullptr) {
    settings.CertificateFile = certificate;
    settings.KeyFile = key;
  }

  auto handshake = readTimeLimit(lookup, "ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS");
  if (!handshake) return fail(handshake.error());
  if (*handshake) settings.HandshakeTimeout = **handshake;

  if (const char* tickets = valueOf(lookup, "ENCORE_TLS_TICKETS")) {
    std::string_view text(tickets);
    if (text == "off") {
      settings.Tickets = false;
    } else if (text != "on") {
      return fail(std::string("invalid ENCORE_TLS_TICKETS \"") + tickets + "\": want on or off");
    }
  }
  return settings;
}

}  // namespace encore
