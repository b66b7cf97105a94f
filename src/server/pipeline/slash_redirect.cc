#include "server/pipeline/slash_redirect.h"

#include "common/ascii.h"
#include "server/http/url.h"
#include "server/pipeline/redirect_writer.h"

namespace encore {
namespace {

bool isKeptInPrefix(char c) { return isAsciiAlphanumeric(c) || c == '/' || c == '-'; }

}  // namespace

std::string sanitizeForwardedPrefix(std::string_view prefix) {
  std::string cleaned = cleanPath(prefix);
  if (cleaned == ".") return "";
  // Both filters are single passes over the bytes: no pattern engine runs
  // over request data, whatever the header's length.
  std::string sanitized;
  sanitized.reserve(cleaned.size());
  for (char c : cleaned) {
    if (!isKeptInPrefix(c)) continue;
    if (c == '/' && !sanitized.empty() && sanitized.back() == '/') continue;
    sanitized += c;
  }
  return sanitized;
}

void sendSlashRedirect(RequestContext& context) {
  Request& request = context.request();
  std::string path = request.Path;
  if (std::string prefix = sanitizeForwardedPrefix(request.Headers.first("X-Forwarded-Prefix")); !prefix.empty()) {
    // The joint holds "//"; the redirect writer's cleaning removes it.
    path = prefix + "/" + path;
  }
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path += '/';
  }
  request.Path = path;

  std::string target;
  if (!request.Scheme.empty() || !request.Authority.empty()) {
    target = request.Scheme + "://" + request.Authority;
  }
  target += escapeUrlPath(path);
  if (!request.RawQuery.empty()) target += "?" + request.RawQuery;

  writeRedirect(context.reply(), request, target, request.Method == "GET" ? 301 : 307);
  // Every method but GET leaves the reply uncommitted.
  context.reply().commitHeader();
}

}  // namespace encore
