#include "metrics/track_selector.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <vector>

#include "metrics/calibration.h"

namespace encore {
namespace {

constexpr std::string_view kTrackSuffix = ".mp3";  // the file-name pattern "*.mp3"

// Names of the entries of `path` ("." and ".." aside), in directory order.
// opendir follows symbolic links. An error while reading keeps what was read.
std::vector<std::string> readEntryNames(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
  if (!directory) return names;
  for (;;) {
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;  // the end, or an error: either way, keep the names so far
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Case-sensitive suffix test: "*" matches any run of bytes, the empty one too.
bool isTrackName(std::string_view name) { return name.ends_with(kTrackSuffix); }

std::vector<std::string> listCandidates(const SelectorSettings& settings) {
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

}  // namespace

std::string determineAudioResource(const MetricsData& metrics) { return determineAudioResource(metrics, {}); }

std::string determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings) {
  if (evaluateMetricsQuality(metrics)) return kSpecialFile;

  std::vector<std::string> files = listCandidates(settings);
  if (files.empty()) return "";

  RandomSource& random = settings.Random != nullptr ? *settings.Random : systemRandom();
  auto randomIndex = uniformIndex(random, files.size());
  if (!randomIndex) return files.front();
  return files[*randomIndex];
}

}  // namespace encore
