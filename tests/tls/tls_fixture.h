// The TLS tests' shared fixture: certificates made once for the whole
// binary (making keys is the slow part), a clock the test sets, and a
// context over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/tls/tls_engine.h"
#include "support/temp_dir.h"
#include "tls/test_certificates.h"
#include "tls/test_client.h"

namespace encore::testing_support {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TempDir();
    certificates_ = new TestCertificates(*directory_);
    ecdsa_ = new CertificatePair(certificates_->make("localhost"));
    rsa_ = new CertificatePair(certificates_->make("rsa-localhost", KeyKind::Rsa));
    second_ = new CertificatePair(certificates_->make("second-localhost"));
  }
  static void TearDownTestSuite() {
    delete second_;
    delete rsa_;
    delete ecdsa_;
    delete certificates_;
    delete directory_;
  }

  TlsContextOptions options(const CertificatePair& pair) {
    TlsContextOptions made;
    made.CertificateFile = pair.Certificate;
    made.KeyFile = pair.Key;
    made.Clock = [this] { return now_; };
    return made;
  }
  std::unique_ptr<TlsContext> load(TlsContextOptions made) {
    auto context = TlsContext::load(std::move(made));
    if (!context) ADD_FAILURE() << context.error().Message;
    return context ? std::move(*context) : nullptr;
  }
  std::unique_ptr<TlsContext> load(const CertificatePair& pair) { return load(options(pair)); }

  static TlsSession sessionOf(TlsContext& context) { return std::move(context.newSession().value()); }

  static const TempDir& directory() { return *directory_; }
  static const TestCertificates& certificates() { return *certificates_; }
  static const CertificatePair& ecdsa() { return *ecdsa_; }
  static const CertificatePair& rsa() { return *rsa_; }
  static const CertificatePair& second() { return *second_; }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();

 private:
  static inline TempDir* directory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  static inline CertificatePair* ecdsa_ = nullptr;
  static inline CertificatePair* rsa_ = nullptr;
  static inline CertificatePair* second_ = nullptr;
};

}  // namespace encore::testing_support
