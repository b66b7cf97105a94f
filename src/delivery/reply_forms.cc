/*
 * Builds error and redirect replies on top of the headers already set. The error forms chain down
 * to sendPlainError, which settles headers and status before it writes the body, since the write
 * commits them.
 */
#include "delivery/reply_forms.h"

#include <string>

namespace encore {

void sendErrorReply(ReplyWriter& reply, std::string_view text, int status) {
  HeaderMap& headers = reply.headers();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    headers.remove(name);
  }
  sendPlainError(reply, text, status);
}

void sendInternalServerError(ReplyWriter& reply) { sendErrorReply(reply, "500 Internal Server Error", 500); }

void sendPlainError(ReplyWriter& reply, std::string_view text, int status) {
  HeaderMap& headers = reply.headers();
  // A length set earlier for other content would not fit the error text.
  headers.remove("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  reply.setStatus(status);
  std::string body(text);
  body += '\n';
  (void)reply.write(body);
}

void sendRelativeRedirect(ReplyWriter& reply, const Request& request, std::string_view target) {
  std::string location(target);
  // Target "./" with the query "a=1" becomes "./?a=1".
  if (!request.RawQuery.empty()) {
    location += '?';
    location += request.RawQuery;
  }
  reply.headers().set("Location", std::move(location));
  reply.setStatus(301);
}

}  // namespace encore
