#include "server/tls/tls_settings.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace encore {
namespace {

// The connection limits' rules (server/runtime's readTimeLimit), kept here
// because this component sits beside the runtime, not on it: whole seconds
// and up to three decimals, above zero and at most a day.
constexpr int64_t kLongestSeconds = 86400;

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) || fraction.size() > 3) return std::nullopt;
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (error != std::errc() || end != whole.data() + whole.size() || seconds > kLongestSeconds) return std::nullopt;
  int64_t millis = seconds * 1000;
  int64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    millis += (c - '0') * scale;
    scale /= 10;
  }
  if (millis <= 0) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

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

  if (const char* timeout = valueOf(lookup, "ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS")) {
    auto limit = parseSeconds(timeout);
    if (!limit) {
      return fail(std::string("invalid ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS \"") + timeout +
                  "\": want seconds above 0 and at most " + std::to_string(kLongestSeconds) +
                  ", with at most three decimals (30, 2.5)");
    }
    settings.HandshakeTimeout = *limit;
  }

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
