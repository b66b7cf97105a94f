#include "server/pipeline/slash_redirect.h"

namespace encore {

// Placeholder until the full redirect (forwarded prefix, target cleaning,
// HTML body) lands: the path with its trailing slash toggled.
void sendSlashRedirect(RequestContext& context) {
  Request& request = context.request();
  std::string path = request.Path;
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path += '/';
  }
  context.reply().headers().set("Location", path);
  context.reply().setStatus(request.Method == "GET" ? 301 : 307);
  context.reply().commitHeader();
}

}  // namespace encore
