// A parsed HTTP/1.x request as the listener hands it to the request handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/loop_services.h"
#include "common/result.h"
#include "server/http/header_map.h"

namespace encore {

// The request body as a stream. Bytes are read from the connection only as
// the handler asks for them.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `capacity` bytes. 0 means the body has ended. A body that
  // ends before its declared length fails with "unexpected EOF".
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
  // Gives up on the rest of the body: later reads fail, and the listener
  // closes the connection after the reply instead of reading the rest, which
  // a peer may go on sending without end. Bodies held in memory ignore it.
  virtual void close() {}
};

struct Request {
  std::string Method;
  std::string Target;     // the request target exactly as received
  std::string Scheme;     // scheme of an absolute-form target, else empty
  std::string Authority;  // host (and port) of an absolute-form target, else empty
  std::string Path;       // percent-decoded path of the target
  std::string RawQuery;   // text after the first "?", still encoded
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  HeaderMap Headers;                          // Host and Transfer-Encoding are moved out, see below
  std::string Host;                           // Authority when present, else the Host header
  std::vector<std::string> TransferEncoding;  // e.g. {"chunked"}; empty for none
  int64_t ContentLength = 0;                  // -1 when unknown (chunked)
  BodyReader* Body = nullptr;                 // never null for a dispatched request
  std::string RemoteAddr;                     // peer as "ip:port" ("[ip6]:port")
  // The loop serving the request: its round's clock, its batched closes
  // and log lines. Null for a request served outside any loop.
  LoopServices* Loop = nullptr;
};

}  // namespace encore
