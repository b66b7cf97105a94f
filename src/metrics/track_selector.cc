#include "metrics/track_selector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "metrics/calibration.h"

namespace encore {
namespace {

constexpr std::string_view kTrackSuffix = ".mp3";  // the file-name pattern "*.mp3"

// Names of the entries of `path` ("." and ".." aside), in directory order.
// Symbolic links are followed. An error while reading keeps what was read.
//
// Every upload lists the directory afresh, so the listing reads the kernel's
// entries itself (open, getdents64 until the end, close) rather than through
// opendir, which costs a further fstat per call.
std::vector<std::string> readEntryNames(const std::string& path) {
  std::vector<std::string> names;
  UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return names;
  directory.closeInBatch();
  alignas(dirent64) char entries[8192];
  for (;;) {
    const long length = ::syscall(SYS_getdents64, directory.get(), entries, sizeof entries);
    if (length <= 0) break;  // the end, or an error: either way, keep the names so far
    for (long offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  return names;
}

// Case-sensitive suffix test: "*" matches any run of bytes, the empty one too.
bool isTrackName(std::string_view name) { return name.ends_with(kTrackSuffix); }

}  // namespace

std::vector<std::string> listTrackCandidates(const SelectorSettings& settings) {
  const std::string listed =
      settings.BaseDirectory.empty() ? kMusicDirectory : settings.BaseDirectory + "/" + kMusicDirectory;
  std::vector<std::string> names = readEntryNames(listed);
  std::sort(names.begin(), names.end());  // plain byte order, no locale

  std::vector<std::string> candidates;
  for (const std::string& name : names) {
    if (isTrackName(name)) candidates.push_back(std::string(kMusicDirectory) + "/" + name);
  }
  return candidates;
}

std::string determineAudioResource(const MetricsData& metrics) { return determineAudioResource(metrics, {}); }

std::string determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings) {
  if (evaluateMetricsQuality(metrics)) return kSpecialFile;

  std::vector<std::string> files = listTrackCandidates(settings);
  if (files.empty()) return "";

  RandomSource& random = settings.Random != nullptr ? *settings.Random : systemRandom();
  auto randomIndex = uniformIndex(random, files.size());
  if (!randomIndex) return files.front();
  return files[*randomIndex];
}

}  // namespace encore
