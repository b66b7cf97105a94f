/*
 * Builds a complete reply, status line, fixed headers and short text body, for a request head that
 * failed. The failure's kind picks the text, and only StatusError uses the failure's own status
 * and text.
 */
#include "server/http1/server_replies.h"

#include "server/http/status_text.h"

namespace encore {
namespace {
// The leading line end finishes the status line; the closing blank line ends the headers.
constexpr const char* kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
}  // namespace

std::string serverErrorReply(const HeadFailure& failure) {
  switch (failure.FailureKind) {
    case HeadFailure::Kind::TooLarge:
      return std::string("HTTP/1.1 431 Request Header Fields Too Large") + kErrorHeaders +
             "431 Request Header Fields Too Large";
    case HeadFailure::Kind::UnsupportedCoding:
      return std::string("HTTP/1.1 501 Not Implemented") + kErrorHeaders + "Unsupported transfer encoding";
    case HeadFailure::Kind::StatusError: {
      // Serves as both status line and body: 400 gives "400 Bad Request: malformed Host header" in
      // each.
      std::string status =
          std::to_string(failure.Status) + " " + std::string(reasonPhrase(failure.Status)) + ": " + failure.Text;
      return "HTTP/1.1 " + status + kErrorHeaders + status;
    }
    case HeadFailure::Kind::BadRequest: break;
  }
  return std::string("HTTP/1.1 400 Bad Request") + kErrorHeaders + "400 Bad Request";
}

}  // namespace encore
