// The listener's reading of the listen backlog, for its own file and its tests.
#pragma once

#include <string>

namespace encore {

// The listen backlog named by `path`, or 128.
int readListenBacklog(const std::string& path);

}  // namespace encore
