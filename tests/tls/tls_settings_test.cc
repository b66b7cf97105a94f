#include "server/tls/tls_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encore {
namespace {

Result<TlsSettings> readFrom(const std::map<std::string, std::string>& environment) {
  return readTlsSettings([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(TlsSettingsTest, IsOffWithoutFilesOnWithBothAndReadsItsOptions) {
  auto off = readFrom({{"ENCORE_TLS_CERT_FILE", ""}});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled());
  EXPECT_EQ(off->HandshakeTimeout, std::chrono::seconds(10));
  EXPECT_TRUE(off->Tickets);

  auto on = readFrom({{"ENCORE_TLS_CERT_FILE", "/etc/encore/tls.crt"},
                      {"ENCORE_TLS_KEY_FILE", "/etc/encore/tls.key"},
                      {"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "2.5"},
                      {"ENCORE_TLS_TICKETS", "off"}});
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->enabled());
  EXPECT_EQ(on->CertificateFile, "/etc/encore/tls.crt");
  EXPECT_EQ(on->KeyFile, "/etc/encore/tls.key");
  EXPECT_EQ(on->HandshakeTimeout, std::chrono::milliseconds(2500));
  EXPECT_FALSE(on->Tickets);
}

TEST(TlsSettingsTest, RefusesHalfAPairAndBadValuesNamingTheVariable) {
  const std::string pair[] = {"ENCORE_TLS_CERT_FILE", "ENCORE_TLS_KEY_FILE"};
  struct Case {
    std::map<std::string, std::string> Environment;
    std::string Expected;
  };
  const Case cases[] = {
      {{{pair[0], "/c"}}, "ENCORE_TLS_CERT_FILE is set but ENCORE_TLS_KEY_FILE is not"},
      {{{pair[1], "/k"}, {pair[0], ""}}, "ENCORE_TLS_KEY_FILE is set but ENCORE_TLS_CERT_FILE is not"},
      {{{"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "0"}}, "invalid ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS \"0\""},
      {{{"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "86401"}}, "invalid ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS \"86401\""},
      {{{"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "1.2345"}}, "invalid ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS"},
      {{{"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "ten"}}, "invalid ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS"},
      {{{"ENCORE_TLS_TICKETS", "yes"}}, "invalid ENCORE_TLS_TICKETS \"yes\": want on or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    auto settings = readFrom(c.Environment);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().Message.substr(0, c.Expected.size()), c.Expected);
  }
}

}  // namespace
}  // namespace encore
