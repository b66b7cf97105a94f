// The recovery stage's request-head text, for its own file and its tests.
#pragma once

#include <string>

#include "server/http/request.h"

namespace encore {

// The request head for a broken-connection report: request line, Host (not
// for an absolute http(s) target), Transfer-Encoding, then every header
// value in name order, and an empty line, each ending in CR LF. Credentials
// are masked: "Authorization: *", and likewise Proxy-Authorization and
// Cookie.
std::string formatRequestHead(const Request& request);

}  // namespace encore
