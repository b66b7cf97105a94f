#include "metrics/track_selector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/service_counters.h"
#include "common/unique_fd.h"
#include "metrics/calibration.h"
#include "metrics/music_watch.h"

namespace encore {
namespace {

constexpr std::string_view kTrackSuffix = ".mp3";  // the file-name pattern "*.mp3"

// The kernel's entries land here, 64 KiB at a time: a directory of 100,000
// tracks is read in about seventy calls rather than several hundred.
constexpr size_t kEntriesRoom = 64 * 1024;

// Whether a failed open or read of the music directory says that there is
// no directory to list: missing, refused by its permissions, or not a
// directory. Anything else (EMFILE, ENFILE, ENOMEM, EIO, ...) says that the
// server could not look, which is not the same as "no tracks".
bool meansNoDirectory(int code) { return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM; }

Unexpected listingFailure(std::string_view call, int code) {
  return fail(std::string(call) + " " + kMusicDirectory + ": " + std::strerror(code), code);
}

// Case-sensitive suffix test: "*" matches any run of bytes, the empty one too.
// "." and ".." are too short to match.
bool isTrackName(std::string_view name) { return name.ends_with(kTrackSuffix); }

}  // namespace

size_t TrackNames::firstInByteOrder() const {
  // std::string_view compares chars as unsigned bytes, whatever the sign of
  // char, so "B" < "a" < "\xC3..." as in a plain byte sort.
  size_t first = 0;
  for (size_t i = 1; i < size(); ++i) {
    if ((*this)[i] < (*this)[first]) first = i;
  }
  return first;
}

TrackLibrary::TrackLibrary() : entries_(std::make_unique_for_overwrite<char[]>(kEntriesRoom)) {}
TrackLibrary::~TrackLibrary() = default;

// The names of the entries of the music directory that end in ".mp3", in
// directory order, symbolic links followed. A directory that is not there
// (see meansNoDirectory) has none; one that goes away while it is read
// keeps the names read so far. Any other failure fails the listing.
//
// The listing reads the kernel's entries itself (open, getdents64 until the
// end, close) rather than through opendir, which costs a further fstat, and
// keeps each name as bytes in one buffer rather than as a string of its own.
Result<void> TrackLibrary::readListing(const SelectorSettings& settings, CloseBatcher* closes) {
  names_.clear();
  std::string joined;
  if (!settings.BaseDirectory.empty()) joined = settings.BaseDirectory + "/" + kMusicDirectory;
  const char* path = settings.BaseDirectory.empty() ? kMusicDirectory : joined.c_str();
  int fd = -1;
  do {
    fd = settings.OpenDirectory ? settings.OpenDirectory(path) : ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    if (meansNoDirectory(code)) return {};
    countIfDescriptorShortage(code);
    return listingFailure("open", code);
  }
  UniqueFd directory(fd);
  directory.closeWith(closes);
  for (;;) {
    const ssize_t length = ::getdents64(directory.get(), entries_.get(), kEntriesRoom);
    if (length == 0) break;  // the end
    if (length < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (meansNoDirectory(code)) break;  // removed while read: what was read counts
      return listingFailure("getdents64", code);
    }
    for (ssize_t offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries_.get() + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (isTrackName(name)) names_.add(name);
    }
  }
  return {};
}

bool TrackLibrary::keptListingHolds(const SelectorSettings& settings) {
  if (!settings.Watch) {
    watch_.reset();
    kept_ = false;
    return false;
  }
  if (!watch_ || watchedBase_ != settings.BaseDirectory) {
    watch_ = std::make_unique<MusicWatch>(settings.BaseDirectory, settings.StatFs);
    watchedBase_ = settings.BaseDirectory;
    kept_ = false;
    armed_ = false;
  }
  if (kept_) {
    kept_ = false;
    switch (watch_->poll()) {
      case MusicWatch::Change::None: kept_ = true; return true;
      case MusicWatch::Change::Entries: return false;  // the watches still stand: list again
      case MusicWatch::Change::Path: armed_ = false; break;
    }
  }
  // Armed before the listing is read, so that whatever changes after the
  // watches stand is queued for the next look.
  if (!armed_) armed_ = static_cast<bool>(watch_->arm());
  return false;
}

Result<const TrackNames*> TrackLibrary::candidates(const SelectorSettings& settings, CloseBatcher* closes) {
  return listing(settings, closes, nullptr);
}

Result<const TrackNames*> TrackLibrary::listing(const SelectorSettings& settings, CloseBatcher* closes, bool* read) {
  if (keptListingHolds(settings)) return &names_;
  if (read != nullptr) *read = true;
  if (auto listed = readListing(settings, closes); !listed) return fail(listed.error());
  // A watch that could not be armed (no inotify left, a network file
  // system on the way) keeps nothing: the next call lists afresh and tries
  // to arm it again.
  kept_ = settings.Watch && armed_;
  return &names_;
}

Result<std::string> TrackLibrary::determine(const MetricsData& metrics, const SelectorSettings& settings,
                                            CloseBatcher* closes) {
  if (evaluateMetricsQuality(metrics)) return std::string(kSpecialFile);

  bool read = false;
  auto listed = listing(settings, closes, &read);
  // Counted here, as uploads list, and not for the start's and readiness's
  // look at the assets.
  if (read) countEvent(ServiceEvent::MusicListingRead);
  if (!listed) return fail(listed.error());
  const TrackNames& names = **listed;
  if (names.empty()) return std::string();

  RandomSource& random = settings.Random != nullptr ? *settings.Random : systemRandom();
  auto randomIndex = uniformIndex(random, names.size());
  const std::string_view name = names[randomIndex ? *randomIndex : names.firstInByteOrder()];
  std::string path;
  path.reserve(std::strlen(kMusicDirectory) + 1 + name.size());
  path.append(kMusicDirectory).append("/").append(name);
  return path;
}

Result<std::vector<std::string>> listTrackCandidates(const SelectorSettings& settings, CloseBatcher* closes) {
  SelectorSettings afresh = settings;
  afresh.Watch = false;
  TrackLibrary library;
  auto listed = library.candidates(afresh, closes);
  if (!listed) return fail(listed.error());
  std::vector<std::string> candidates;
  candidates.reserve((*listed)->size());
  for (size_t i = 0; i < (*listed)->size(); ++i) {
    candidates.push_back(std::string(kMusicDirectory) + "/" + std::string((**listed)[i]));
  }
  return candidates;
}

Result<std::string> determineAudioResource(const MetricsData& metrics) { return determineAudioResource(metrics, {}); }

Result<std::string> determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings,
                                           CloseBatcher* closes) {
  TrackLibrary library;
  return library.determine(metrics, settings, closes);
}

}  // namespace encore
