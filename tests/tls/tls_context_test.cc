// Loading, reloading and watching the certificate and key files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tls/tls_fixture.h"

namespace encore::testing_support {
namespace {

using std::chrono::hours;

std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TlsContextTest : public TlsTest {
 protected:
  // The name on the certificate a new session presents.
  std::string servedName(TlsContext& context) {
    TestClient client(ClientOptions{});
    TlsSession server = sessionOf(context);
    EXPECT_TRUE(client.handshakeWith(server)) << server.failure();
    return client.peerName();
  }
};

TEST_F(TlsContextTest, NamesWhatIsWrongWithThePairInOneLine) {
  const std::string missing = directory().pathOf("missing.pem");
  const std::string empty = directory().writeFile("empty.pem");
  const std::string garbled = directory().writeFile("garbled.pem", contentsOf(ecdsa().Certificate) +
                                                                       "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                                                                       "-----END CERTIFICATE-----\n");
  const std::string encrypted = directory().pathOf("encrypted.key");
  ASSERT_EQ(std::system(("openssl pkey -in '" + ecdsa().Key + "' -aes256 -passout pass:secret -out '" + encrypted +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  struct Case {
    const char* Name;
    std::string Certificate;
    std::string Key;
    std::string Expected;
  };
  const Case cases[] = {
      {"no certificate file", missing, ecdsa().Key,
       "cannot read the certificate file \"" + missing + "\": No such file or directory"},
      {"no key file", ecdsa().Certificate, missing,
       "cannot read the key file \"" + missing + "\": No such file or directory"},
      {"a directory", directory().path(), ecdsa().Key,
       "cannot read the certificate file \"" + directory().path() + "\": Is a directory"},
      {"an empty certificate file", empty, ecdsa().Key, "no certificate in the certificate file \"" + empty + "\""},
      {"a key where the certificate goes", ecdsa().Key, ecdsa().Key,
       "no certificate in the certificate file \"" + ecdsa().Key + "\""},
      {"a certificate where the key goes", ecdsa().Certificate, ecdsa().Certificate,
       "no private key in the key file \"" + ecdsa().Certificate + "\" (an unencrypted PEM key is wanted)"},
      {"an encrypted key", ecdsa().Certificate, encrypted,
       "no private key in the key file \"" + encrypted + "\" (an unencrypted PEM key is wanted)"},
      {"another certificate's key", ecdsa().Certificate, second().Key,
       "the key in \"" + second().Key + "\" does not match the certificate in \"" + ecdsa().Certificate + "\""},
      {"a broken chain", garbled, ecdsa().Key, "an unreadable certificate in the chain of \"" + garbled + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsContextOptions made = options(ecdsa());
    made.CertificateFile = c.Certificate;
    made.KeyFile = c.Key;
    auto context = TlsContext::load(made);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().Message.substr(0, c.Expected.size()), c.Expected);
    EXPECT_EQ(context.error().Message.find('\n'), std::string::npos);
  }
}

TEST_F(TlsContextTest, LoadsACertificateOutsideItsValidityWithAWarningAndReportsItsExpiry) {
  // The certificates are valid for a day from their making.
  const auto expiry = certificates().madeAt() + hours(24);
  auto context = load(ecdsa());
  EXPECT_EQ(context->certificateWarning(), std::nullopt);
  EXPECT_LE(std::chrono::abs(context->certificateExpiry() - expiry), std::chrono::minutes(1));

  now_ += hours(48);
  auto expired = load(ecdsa());
  ASSERT_TRUE(expired->certificateWarning());
  EXPECT_EQ(
      expired->certificateWarning()->rfind("TLS: the certificate in \"" + ecdsa().Certificate + "\" expired on ", 0),
      0u)
      << *expired->certificateWarning();
  EXPECT_EQ(servedName(*expired), "localhost");  // it still serves

  now_ -= hours(96);
  auto early = load(ecdsa());
  ASSERT_TRUE(early->certificateWarning());
  EXPECT_NE(early->certificateWarning()->find("is not valid until"), std::string::npos);
}

TEST_F(TlsContextTest, ReloadServesTheNewPairToNewSessionsAndKeepsTheOldOneOnFailure) {
  const std::string certificate = directory().writeFile("reload/cert.pem", contentsOf(ecdsa().Certificate));
  const std::string key = directory().writeFile("reload/key.pem", contentsOf(ecdsa().Key));
  TlsContextOptions made = options(ecdsa());
  made.CertificateFile = certificate;
  made.KeyFile = key;
  auto context = load(made);

  // A session made before the reload finishes on the pair it began with.
  TestClient early(ClientOptions{});
  TlsSession before = sessionOf(*context);
  directory().writeFile("reload/cert.pem", contentsOf(second().Certificate));
  directory().writeFile("reload/key.pem", contentsOf(second().Key));
  ASSERT_TRUE(context->reload().has_value());
  ASSERT_TRUE(early.handshakeWith(before));
  EXPECT_EQ(early.peerName(), "localhost");
  EXPECT_EQ(servedName(*context), "second-localhost");

  // Half a swap (the new certificate, the old key) is refused, and the
  // current pair stays.
  directory().writeFile("reload/cert.pem", contentsOf(rsa().Certificate));
  auto refused = context->reload();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message.find("does not match"), std::string::npos);
  EXPECT_EQ(servedName(*context), "second-localhost");
  std::remove(key.c_str());
  refused = context->reload();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(servedName(*context), "second-localhost");
}

TEST_F(TlsContextTest, SeesAFileRewrittenInPlaceOrSwappedByItsLink) {
  // The layout of a mounted secret: the files are reached through a link
  // to a directory of the current version, which an update re-points.
  directory().writeFile("secret/v1/tls.crt", contentsOf(ecdsa().Certificate));
  directory().writeFile("secret/v1/tls.key", contentsOf(ecdsa().Key));
  directory().writeFile("secret/v2/tls.crt", contentsOf(second().Certificate));
  directory().writeFile("secret/v2/tls.key", contentsOf(second().Key));
  directory().makeSymlink("v1", "secret/data");
  TlsContextOptions made = options(ecdsa());
  made.CertificateFile = directory().pathOf("secret/data/tls.crt");
  made.KeyFile = directory().pathOf("secret/data/tls.key");
  auto context = load(made);
  EXPECT_FALSE(context->filesChanged());

  directory().makeSymlink("v2", "secret/data.new");
  ASSERT_EQ(std::rename(directory().pathOf("secret/data.new").c_str(), directory().pathOf("secret/data").c_str()), 0);
  EXPECT_TRUE(context->filesChanged());
  ASSERT_TRUE(context->reload().has_value());
  EXPECT_FALSE(context->filesChanged());
  EXPECT_EQ(servedName(*context), "second-localhost");

  // The same file, written again: only its time tells.
  directory().setModifiedTime("secret/v2/tls.key", 1'700'000'000);
  EXPECT_TRUE(context->filesChanged());
  ASSERT_TRUE(context->reload().has_value());
  EXPECT_FALSE(context->filesChanged());

  std::remove(directory().pathOf("secret/v2/tls.crt").c_str());
  EXPECT_TRUE(context->filesChanged());
}

}  // namespace
}  // namespace encore::testing_support
