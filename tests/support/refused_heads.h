// Request heads that the listener refuses with a reply of its own, before
// any route sees them: framing that two parsers could read differently
// (Content-Length against Transfer-Encoding, odd lengths and codings),
// broken line structure, control bytes, versions other than 1.0 and 1.1,
// request targets that do not parse, a missing or malformed Host, and a
// header block over the limit. One table, fed to every level that answers
// them: the connection engine in memory (tests/http1), the real binary
// on a fresh connection (tests/integration/server_e2e_test.cc) and the real
// binary behind a request it served first (hostile_input_e2e_test.cc).
#pragma once

#include <string>
#include <vector>

namespace encore::testing_support {

struct RefusedHead {
  std::string Name;
  // What the client sends: the head, and for some the body bytes that a
  // wrong framing would take for the next request.
  std::string Request;
  // The whole reply: the listener's own, without a Date line, after which
  // the connection closes.
  std::string Reply;
};

std::vector<RefusedHead> refusedHeads();

// A request the server answers when it reaches the router, sent after each
// refused head: the refusal must end the connection before it is read.
inline constexpr char kRequestAfterRefusal[] = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace encore::testing_support
