// The one way the tests make a temporary directory: a fresh directory under
// the system's temporary directory ($TMPDIR, else /tmp), removed with
// everything in it when the object goes, even where a test took the
// permissions away. Fixture files (assets, MIME databases, upload bodies,
// source files for stack text) are written into it by relative path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace encore::testing_support {

class TempDir {
 public:
  // Throws when the directory cannot be made: no test can run without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The full path of `relative` inside the directory.
  std::string pathOf(std::string_view relative) const;

  // Writes `content` to `relative`, creating parent directories, and returns
  // its full path. Throws when the file cannot be written.
  std::string writeFile(std::string_view relative, std::string_view content = "") const;
  void makeDirectory(std::string_view relative) const;
  // Makes `relative` a symbolic link to `target` (taken as written).
  void makeSymlink(const std::string& target, std::string_view relative) const;
  // Sets the access and modification times of `relative`, not following a
  // final link. Throws when they cannot be set.
  void setModifiedTime(std::string_view relative, int64_t seconds, int64_t nanoseconds = 0) const;

 private:
  std::string path_;
};

}  // namespace encore::testing_support
