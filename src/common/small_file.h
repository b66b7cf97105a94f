// Reading a small text file whole: the kernel's reports under /proc and
// /sys (cgroup limits, process figures), a few lines each.
#pragma once

#include <optional>
#include <string>

namespace encore {

// The contents of the file at `path`; nothing when it cannot be opened or
// read to its end.
std::optional<std::string> readSmallFile(const std::string& path);

}  // namespace encore
