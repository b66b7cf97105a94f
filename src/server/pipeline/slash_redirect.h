// Redirects for paths that differ from a route of the same method only by a
// trailing slash: GET /health/ -> 301 /health, POST // -> 307 /. They are
// written outside the global stages: no access-log line, no cross-origin
// headers, no recovery around them.
//
// Behind a proxy that mounts the service under a prefix, X-Forwarded-Prefix
// names it and the target is put under it. The prefix is cleaned and then
// cut down to letters, digits, "/" and "-", so a header cannot turn the
// Location into a link to another site.
#pragma once

#include <string>
#include <string_view>

#include "server/pipeline/request_context.h"

namespace encore {

// The usable part of an X-Forwarded-Prefix value: cleaned lexically, then
// stripped of every character but ASCII letters, digits, "/" and "-", with
// runs of "/" made one. "" when no prefix remains (absent, ".", "..", only
// dots or spaces, ...).
std::string sanitizeForwardedPrefix(std::string_view prefix);

// Writes the whole redirect reply for a request whose chain is empty. The
// request's path is replaced by the redirect's new path.
void sendSlashRedirect(RequestContext& context);

}  // namespace encore
