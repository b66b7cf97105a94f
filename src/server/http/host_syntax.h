// The shape of a host as a request names it, in a Host header or in the
// authority of an absolute-form or CONNECT target: one grammar for both, so
// that a host refused in the one place is not served from the other. The
// listener rejects a request whose host is malformed ("localhost:80x",
// "[::1") with 400 before any stage sees it, because the stages, the access
// log and the redirects take the host as given. Only the shape is checked
// here; no name is looked up and a port is not range-checked.
//
//   host-and-port = host [ ":" *DIGIT ]
//   host          = reg-name / IPv4 address / "[" IPv6 or IPvFuture "]"
//   reg-name      = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~"
//                     / "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / ","
//                     / ";" / "=" / "%" HEXDIG HEXDIG )
//   IPvFuture     = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
//   userinfo      = *( unreserved / sub-delims / ":" / "%" HEXDIG HEXDIG )
#pragma once

#include <string_view>

namespace encore {

// Whether `value` has the shape of a Host header value: a registered name, an
// IPv4 address or a bracketed IPv6 literal, then optionally ":" and a port of
// digits only. The port may be empty ("example.com:"). An empty value is
// allowed, as a request for a target without authority sends one; a port
// without a host (":80") is not. The caller trims the blanks around the field
// value first; a blank, "@" (user information), "/" or any byte outside
// ASCII makes the value invalid.
//
// The host and port of an absolute-form or CONNECT target are held to this
// same rule once the caller has removed any "userinfo@"; an empty one
// ("http:///a") names no host, and the Host header stands.
//
// An IPv6 literal must be one that inet_pton(AF_INET6) accepts, including an
// embedded IPv4 tail ("[::ffff:127.0.0.1]"). A zone id ("[fe80::1%25eth0]")
// is rejected: it names an interface of the sender and means nothing here.
// An IPvFuture literal ("[v1.x]") is accepted by its shape alone. IPv4
// addresses pass as registered names, so "999.1.1.1" is valid too.
bool isValidHostValue(std::string_view value);

// The same rule where a host must be named, as in an origin: an empty value
// is invalid.
bool isValidAuthorityHost(std::string_view hostAndPort);

// Whether `text` may stand as the user information in front of the "@" of an
// authority ("user:password"): unreserved and sub-delims bytes, ":" and
// well-formed "%" escapes; it may be empty. It is no part of the host.
bool isValidUserInfo(std::string_view text);

}  // namespace encore
