// How many descriptors this process holds open, for tests that check that
// something closes all it opened.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace encore::testing_support {

inline size_t openDescriptorCount() {
  size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (::readdir(directory) != nullptr) ++count;
  ::closedir(directory);
  return count;
}

}  // namespace encore::testing_support
