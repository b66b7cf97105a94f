/*
 * Creates a uniquely named directory, fills it with fixtures addressed by relative path, and
 * deletes the whole tree on destruction. The constructor and the helpers that change the file
 * system throw on failure, while the destructor ignores errors so that cleanup does not throw
 * during unwinding.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace encore::testing_support {

TempDir::TempDir() {
  const std::string pattern = (std::filesystem::temp_directory_path() / "encore-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything removable again (tests may take permissions away).
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  // The root's permissions come first, since it must be readable to be listed. Each directory gets
  // its permissions back when it is visited, before the increment descends into it.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_symlink(ignored)) continue;  // its target may lie outside
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::pathOf(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string TempDir::writeFile(std::string_view relative, std::string_view content) const {
  const std::string full = pathOf(relative);
  // Parents that already exist are no error, and existing content of the file is replaced.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + full);
  return full;
}

void TempDir::makeDirectory(std::string_view relative) const { std::filesystem::create_directories(pathOf(relative)); }

// A relative target is resolved from the link's own directory, and it need not exist.
void TempDir::makeSymlink(const std::string& target, std::string_view relative) const {
  std::filesystem::create_symlink(target, pathOf(relative));
}

void TempDir::setModifiedTime(std::string_view relative, int64_t seconds, int64_t nanoseconds) const {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                             {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::utimensat(AT_FDCWD, pathOf(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + pathOf(relative) + ": " + std::strerror(errno));
  }
}

}  // namespace encore::testing_support
