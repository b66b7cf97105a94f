// The process's two output streams. Every log line or report is handed over
// whole in one call, so that lines written by concurrent requests never
// interleave (short lines, which the kernel writes in one piece, only keep
// out of the way of long texts; see output.cc). Write failures are ignored:
// losing a log line must never disturb a request.
#pragma once

#include <string_view>

namespace encore {

void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);

}  // namespace encore
