// Replies the server writes on its own, straight to the connection, for
// requests it cannot hand to the router. Each is followed by the end of the
// connection, and none carries a Date or a Content-Length.
#pragma once

#include <string>

#include "server/http1/head_parser.h"

namespace encore {

// The exact bytes for a failed head.
std::string serverErrorReply(const HeadFailure& failure);

}  // namespace encore
