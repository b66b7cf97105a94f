// A failed network operation, for code that reports it by throwing rather
// than returning an error. The recovery stage recognises a broken connection
// by it: the client is gone, so there is no one to answer and nothing to
// report but the request.
#pragma once

#include <stdexcept>
#include <string>

namespace encore {

class NetworkOperationError : public std::runtime_error {
 public:
  // `operation` says what was attempted ("write tcp 127.0.0.1:8080"),
  // `systemCall` which call failed ("write"), `code` its errno value. The
  // message is "<operation>: <system call>: <errno text>".
  NetworkOperationError(const std::string& operation, const std::string& systemCall, int code);

  int code() const { return code_; }

 private:
  int code_;
};

// Whether the failed call shows that the peer went away: a broken pipe
// (EPIPE) or a connection reset by the peer (ECONNRESET), the two failures
// whose system-call text reads "broken pipe" or "connection reset by peer".
bool isBrokenConnection(const NetworkOperationError& error);

}  // namespace encore
