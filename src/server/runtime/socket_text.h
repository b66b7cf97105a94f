// Texts about sockets: peer addresses as the access log and the panic entry
// show them, and failed system calls as error messages.
#pragma once

#include <string>

namespace encore {

// "ip:port" for an IPv4 or IPv6 socket address; IPv4 clients of a
// dual-stack socket are shown in dotted form.
std::string formatSocketAddress(const void* address);

// "<call>: <system error text in lower case>", e.g. "write: broken pipe".
std::string systemErrorText(const char* call, int error);

}  // namespace encore
