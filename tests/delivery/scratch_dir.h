// A scratch directory for file delivery tests, removed with everything in it
// when the test ends. Paths are relative to it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace encore::testing_support {

// The object owns its directory tree. Copying is deleted because the destructor of a copy would
// remove the tree while the first object still uses it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "encore-delivery-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    // root_ is set after success only, and a throw here means the destructor does not run.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~ScratchDir() {
    // With an error_code, a failed removal is ignored. The throwing overload would end the whole
    // test program from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void writeFile(const std::string& relative, const std::string& content) const {
    // Missing parents are created first, so "a/b/c.mp3" can be written straight away. Parents that
    // exist already are no error.
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open shows up here too, because writing to an unopened stream leaves it in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + relative);
  }
  void makeDirectory(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }
  // The target is stored as given. It need not exist, and a relative one is resolved from the
  // folder of the link, not from the root.
  void makeSymlink(const std::string& target, const std::string& relative) const {
    std::filesystem::create_symlink(target, path(relative));
  }
  // Sets the modification time of `relative` (not following a final link).
  void setModifiedTime(const std::string& relative, int64_t seconds, int64_t nanoseconds = 0) const {
    // The first entry is the access time and the second the modification time. Both get the same
    // value.
    const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                               {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    if (::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("cannot set the time of " + relative);
    }
  }

 private:
  std::string root_;
};

}  // namespace encore::testing_support
