// The two transports a server's port can speak, for the end-to-end tests
// that must hold on both: clear text, and TLS with a throw-away certificate
// made once per test program. A server started with the environment that
// overTransport() gives speaks that transport, and its clients
// (Client(server), server.exchange()) speak it too, so that one table of
// requests and replies runs over either.
#pragma once

#include <map>
#include <string>

namespace encore::testing_support {

enum class Transport { Clear, Tls };

// "Clear" or "Tls", as a test parameter's name.
inline std::string transportName(Transport transport) { return transport == Transport::Tls ? "Tls" : "Clear"; }

// `environment` with, for TLS, the test pair's files as the service's
// certificate and key.
std::map<std::string, std::string> overTransport(Transport transport,
                                                 std::map<std::string, std::string> environment = {});

// The CA that signed the test pair, made with it on first use.
const std::string& testAuthorityFile();

}  // namespace encore::testing_support
