#include "tls/test_certificates.h"

#include <cstdlib>
#include <stdexcept>

namespace encore::testing_support {
namespace {

void run(const std::string& command) {
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("the openssl command failed: " + command);
  }
}

}  // namespace

TestCertificates::TestCertificates(const TempDir& directory)
    : directory_(directory), madeAt_(std::chrono::system_clock::now()) {
  authority_ = directory.pathOf("ca.pem");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=encore-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
      " -keyout '" +
      directory.pathOf("ca.key") + "' -out '" + authority_ + "'");
  directory.writeFile("leaf.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
}

CertificatePair TestCertificates::make(const std::string& name, KeyKind kind) const {
  const std::string key = directory_.pathOf(name + ".key");
  const std::string request = directory_.pathOf(name + ".csr");
  const std::string leaf = directory_.pathOf(name + ".leaf.pem");
  const std::string chain = directory_.pathOf(name + ".pem");
  run(std::string("openssl genpkey ") +
      (kind == KeyKind::Ecdsa ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                              : "-algorithm RSA -pkeyopt rsa_keygen_bits:2048") +
      " -out '" + key + "'");
  run("openssl req -new -key '" + key + "' -subj /CN=" + name + " -out '" + request + "'");
  run("openssl x509 -req -in '" + request + "' -CA '" + authority_ + "' -CAkey '" + directory_.pathOf("ca.key") +
      "' -CAcreateserial -days 1 -extfile '" + directory_.pathOf("leaf.ext") + "' -out '" + leaf + "'");
  run("cat '" + leaf + "' '" + authority_ + "' > '" + chain + "'");
  return CertificatePair{chain, key};
}

}  // namespace encore::testing_support
