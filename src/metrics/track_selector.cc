#include "metrics/track_selector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/service_counters.h"
#include "common/unique_fd.h"
#include "metrics/calibration.h"

namespace encore {
namespace {

constexpr std::string_view kTrackSuffix = ".mp3";  // the file-name pattern "*.mp3"

// Whether a failed open or read of the music directory says that there is
// no directory to list: missing, refused by its permissions, or not a
// directory. Anything else (EMFILE, ENFILE, ENOMEM, EIO, ...) says that the
// server could not look, which is not the same as "no tracks".
bool meansNoDirectory(int code) { return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM; }

Unexpected listingFailure(std::string_view call, int code) {
  return fail(std::string(call) + " " + kMusicDirectory + ": " + std::strerror(code), code);
}

// Names of the entries of `path` ("." and ".." aside), in directory order.
// Symbolic links are followed. A directory that is not there (see
// meansNoDirectory) has no names; one that goes away while it is read keeps
// the names read so far. Any other failure fails the listing.
//
// Every upload lists the directory afresh, so the listing reads the kernel's
// entries itself (open, getdents64 until the end, close) rather than through
// opendir, which costs a further fstat per call.
Result<std::vector<std::string>> readEntryNames(const std::string& path, const SelectorSettings& settings,
                                                CloseBatcher* closes) {
  std::vector<std::string> names;
  int fd = -1;
  do {
    fd = settings.OpenDirectory ? settings.OpenDirectory(path.c_str())
                                : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    if (meansNoDirectory(code)) return names;
    countIfDescriptorShortage(code);
    return listingFailure("open", code);
  }
  UniqueFd directory(fd);
  directory.closeWith(closes);
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t length = ::getdents64(directory.get(), entries, sizeof entries);
    if (length == 0) break;  // the end
    if (length < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (meansNoDirectory(code)) break;  // removed while read: what was read counts
      return listingFailure("getdents64", code);
    }
    for (ssize_t offset = 0; offset < length;) {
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

Result<std::vector<std::string>> listTrackCandidates(const SelectorSettings& settings, CloseBatcher* closes) {
  const std::string listed =
      settings.BaseDirectory.empty() ? kMusicDirectory : settings.BaseDirectory + "/" + kMusicDirectory;
  auto names = readEntryNames(listed, settings, closes);
  if (!names) return fail(names.error());
  std::sort(names->begin(), names->end());  // plain byte order, no locale

  std::vector<std::string> candidates;
  for (const std::string& name : *names) {
    if (isTrackName(name)) candidates.push_back(std::string(kMusicDirectory) + "/" + name);
  }
  return candidates;
}

Result<std::string> determineAudioResource(const MetricsData& metrics) { return determineAudioResource(metrics, {}); }

Result<std::string> determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings,
                                           CloseBatcher* closes) {
  if (evaluateMetricsQuality(metrics)) return std::string(kSpecialFile);

  auto files = listTrackCandidates(settings, closes);
  if (!files) return fail(files.error());
  if (files->empty()) return std::string();

  RandomSource& random = settings.Random != nullptr ? *settings.Random : systemRandom();
  auto randomIndex = uniformIndex(random, files->size());
  if (!randomIndex) return std::move(files->front());
  return std::move((*files)[*randomIndex]);
}

}  // namespace encore
