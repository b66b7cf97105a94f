#include "server/pipeline/redirect_writer.h"

#include <string>

#include "common/ascii.h"
#include "server/http/html_text.h"
#include "server/http/status_text.h"
#include "server/http/url.h"

namespace encore {
namespace {

// Whether `target` is a URL reference that names neither a scheme nor a
// host: only such a target is made clean. Anything that fails to parse as a
// URL reference (control bytes, a malformed %-escape in the path, a colon in
// the first segment of a relative path) is left as it is.
bool isLocalReference(std::string_view target) {
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view reference = target.substr(0, target.find('#'));
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < reference.size(); ++i) {
    char c = reference[i];
    if (isAsciiAlpha(c) || (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') return false;  // a scheme, or a reference starting with ":"
    break;
  }
  std::string_view path = reference.substr(0, reference.find('?'));
  // "//host/..." names a host; "///..." is a path with an empty authority.
  if (path.starts_with("//") && !path.starts_with("///")) {
    std::string_view authority = path.substr(2, path.find('/', 2) - 2);
    size_t at = authority.rfind('@');
    if (!authority.substr(at == std::string_view::npos ? 0 : at + 1).empty()) return false;
  } else if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !isAsciiHexDigit(path[i + 1]) || !isAsciiHexDigit(path[i + 2])) return false;
  }
  return true;
}

// A relative target is resolved against the request's directory; the path
// is cleaned but keeps a trailing "/"; the query is kept as it is.
std::string cleanLocalTarget(std::string_view target, std::string_view requestPath) {
  if (requestPath.empty()) requestPath = "/";
  std::string url;
  if (target.empty() || target.front() != '/') {
    url = requestPath.substr(0, requestPath.rfind('/') + 1);
  }
  url += target;
  std::string query;
  if (size_t mark = url.find('?'); mark != std::string::npos) {
    query = url.substr(mark);
    url.resize(mark);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  std::string cleaned = cleanPath(url);
  if (trailing && cleaned.back() != '/') cleaned += '/';
  return cleaned + query;
}

}  // namespace

void writeRedirect(ReplyWriter& reply, const Request& request, std::string_view target, int status) {
  std::string url = isLocalReference(target) ? cleanLocalTarget(target, request.Path) : std::string(target);

  const bool hadContentType = reply.headers().contains("Content-Type");
  reply.headers().set("Location", escapeNonAscii(url));
  if (!hadContentType && (request.Method == "GET" || request.Method == "HEAD")) {
    reply.headers().set("Content-Type", "text/html; charset=utf-8");
  }
  reply.setStatus(status);
  // Only GET gets the link body; HEAD and POST replies carry none.
  if (!hadContentType && request.Method == "GET") {
    std::string body = "<a href=\"" + escapeHtml(url) + "\">";
    body += reasonPhrase(status);
    body += "</a>.\n\n";
    (void)reply.write(body);
  }
}

}  // namespace encore
