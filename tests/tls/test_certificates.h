// Throw-away certificates for the TLS tests, made with the openssl command
// at test time so that no private key is ever committed: one test CA (an
// ECDSA P-256 key) and server certificates it signs, valid for a day from
// their making, for "localhost".
#pragma once

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace encore::testing_support {

struct CertificatePair {
  std::string Certificate;  // the leaf, then the CA
  std::string Key;
};

enum class KeyKind { Ecdsa, Rsa };

class TestCertificates {
 public:
  // Makes the CA in `directory`; throws when the openssl command fails.
  explicit TestCertificates(const TempDir& directory);

  // A new key and a certificate for it with the subject common name `name`,
  // in files NAME.pem and NAME.key.
  CertificatePair make(const std::string& name, KeyKind kind = KeyKind::Ecdsa) const;

  const std::string& authorityFile() const { return authority_; }
  // When the CA was made: the certificates are valid from about then.
  std::chrono::system_clock::time_point madeAt() const { return madeAt_; }

 private:
  const TempDir& directory_;
  std::string authority_;
  std::chrono::system_clock::time_point madeAt_;
};

}  // namespace encore::testing_support
