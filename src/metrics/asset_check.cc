#include "metrics/asset_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "metrics/track_selector.h"

namespace encore {
namespace {

std::optional<std::string> specialFileProblem(const std::string& baseDirectory) {
  const std::string path = baseDirectory.empty() ? kSpecialFile : baseDirectory + "/" + kSpecialFile;
  const std::string prefix = std::string("cannot open ") + kSpecialFile + ": ";
  // Non-blocking, so that a FIFO in its place cannot hold the check.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return prefix + std::strerror(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return prefix + std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return prefix + "it is a directory";
  return std::nullopt;
}

}  // namespace

AssetStatus probeAssets(const std::string& baseDirectory) {
  AssetStatus status;
  SelectorSettings selector;
  selector.BaseDirectory = baseDirectory;
  auto candidates = listTrackCandidates(selector);
  if (candidates) {
    status.Tracks = candidates->size();
  } else {
    status.ListingError = candidates.error().Message;
  }
  status.SpecialFileProblem = specialFileProblem(baseDirectory);
  return status;
}

}  // namespace encore
