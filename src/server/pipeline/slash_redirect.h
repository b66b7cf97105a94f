// Redirects for paths that differ from a route of the same method only by a
// trailing slash: GET /health/ -> 301 /health, POST // -> 307 /. They are
// written outside the global stages: no access-log line, no cross-origin
// headers, no recovery around them.
#pragma once

#include "server/pipeline/request_context.h"

namespace encore {

// Writes the whole redirect reply for a request whose chain is empty.
void sendSlashRedirect(RequestContext& context);

}  // namespace encore
