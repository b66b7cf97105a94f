// Standard reason phrases of HTTP status codes ("OK", "Not Found", ...).
#pragma once

#include <string_view>

namespace encore {

// The reason phrase of `status`, or "" for a code without one.
std::string_view reasonPhrase(int status);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool statusAllowsBody(int status);

}  // namespace encore
