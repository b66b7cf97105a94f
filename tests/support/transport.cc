#include "support/transport.h"

#include "support/temp_dir.h"
#include "tls/test_certificates.h"

namespace encore::testing_support {
namespace {

// Made once, on first use, and kept to the end of the program: every server
// a test program starts over TLS serves the same pair.
struct TestPair {
  TempDir Directory;
  TestCertificates Certificates{Directory};
  CertificatePair Pair = Certificates.make("localhost");
};

const TestPair& testPair() {
  static const TestPair made;
  return made;
}

}  // namespace

std::map<std::string, std::string> overTransport(Transport transport, std::map<std::string, std::string> environment) {
  if (transport == Transport::Tls) {
    environment["ENCORE_TLS_CERT_FILE"] = testPair().Pair.Certificate;
    environment["ENCORE_TLS_KEY_FILE"] = testPair().Pair.Key;
  }
  return environment;
}

const std::string& testAuthorityFile() { return testPair().Certificates.authorityFile(); }

}  // namespace encore::testing_support
