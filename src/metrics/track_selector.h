// Track selection: names the file that answers a metrics upload. A match of
// the calibration sequence gets the special file; any other upload gets an
// MP3 drawn at random from the music directory, listed afresh at every call
// (or, with the watch on, whenever the directory may have changed since).
#pragma once

#include <sys/statfs.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/batched_close.h"
#include "common/loop_services.h"
#include "common/random_source.h"
#include "common/result.h"
#include "metrics/metrics_format.h"

namespace encore {

inline constexpr const char* kSpecialFile = "assets/flag.mp3";
inline constexpr const char* kMusicDirectory = "assets/music";

// statfs(2)'s shape: 0 with `out` filled, or -1 with errno set.
using StatFsCall = std::function<int(const char* path, struct statfs* out)>;

// Where the selector looks and how it draws.
struct SelectorSettings {
  // Directory against which the music directory is listed; empty for the
  // working directory. The returned path stays relative ("assets/..."), as
  // file delivery resolves it against the working directory.
  std::string BaseDirectory;
  // Source of the draw; null for the operating system's secure source.
  RandomSource* Random = nullptr;
  // Opens the music directory, given its path, as open(2) with
  // O_RDONLY | O_DIRECTORY | O_CLOEXEC does: a descriptor, or -1 with errno
  // set. Empty for that system call; tests make it fail as a full
  // descriptor table or a failing disk would.
  std::function<int(const char* path)> OpenDirectory = nullptr;
  // Keep the listing in the TrackLibrary between calls and read it again
  // only when the music directory may have changed (see MusicWatch).
  bool Watch = false;
  // statfs for the watch's look at where each watched directory lives;
  // empty for the system call.
  StatFsCall StatFs = nullptr;
};

// The names of one listing, back to back in one buffer with their ends
// beside them: listing the directory again reuses both, so that once they
// have grown to the directory's size a listing allocates nothing.
class TrackNames {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t index) const {
    const size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(start, ends_[index] - start);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void add(std::string_view name) {
    bytes_.append(name);
    ends_.push_back(bytes_.size());
  }
  // The index of the first name in plain byte order (unsigned bytes, no
  // locale); the list must not be empty.
  size_t firstInByteOrder() const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

class MusicWatch;

// What track selection keeps from one call to the next: the buffer the
// kernel's entries land in, the names of the last listing and, with the
// watch on, the watch that says when that listing has to be read again.
// One per event loop (LoopServices::Tracks), used on its thread only; a
// call never waits, so the loop's requests share it.
class TrackLibrary : public LoopKept {
 public:
  TrackLibrary();
  ~TrackLibrary() override;
  TrackLibrary(const TrackLibrary&) = delete;
  TrackLibrary& operator=(const TrackLibrary&) = delete;

  // As determineAudioResource below.
  Result<std::string> determine(const MetricsData& metrics, const SelectorSettings& settings,
                                CloseBatcher* closes = nullptr);

  // The candidates' names (without "assets/music/"), in the order the
  // directory gives them: read afresh, or with the watch on the kept ones
  // when nothing that could change them has happened since they were read.
  // Failures as listTrackCandidates. Valid until the next call.
  Result<const TrackNames*> candidates(const SelectorSettings& settings, CloseBatcher* closes = nullptr);

 private:
  // candidates(), telling `read` whether it read the directory.
  Result<const TrackNames*> listing(const SelectorSettings& settings, CloseBatcher* closes, bool* read);
  Result<void> readListing(const SelectorSettings& settings, CloseBatcher* closes);
  // Whether the kept listing still holds for `settings`; arms, polls and
  // drops the watch as needed.
  bool keptListingHolds(const SelectorSettings& settings);

  std::unique_ptr<char[]> entries_;
  TrackNames names_;
  std::unique_ptr<MusicWatch> watch_;
  std::string watchedBase_;  // the BaseDirectory the watch and listing are for
  bool armed_ = false;       // the watch stands for the path as it was before names_ was read
  bool kept_ = false;        // names_ is a listing the watch covers
};

// The path of the file for `metrics`, relative to the working directory:
//  - "assets/flag.mp3" when the recent actions match the calibration
//    sequence, without looking at the file system at all;
//  - else "assets/music/<name>" for a name drawn uniformly from the entries
//    of "assets/music" (symbolic links followed) whose names end in ".mp3",
//    lower case, entries of any kind and dot-files included. When the random
//    source fails, the first such name in byte order;
//  - "" when there is none, including when the directory is missing,
//    unreadable by permission or not a directory.
// Fails when the directory cannot be listed for a reason of the server's
// own (see listTrackCandidates). Never logs. The directory closes with
// `closes`' next batch when given.
//
// The draw takes the index over the candidates in the order the directory
// gives them: every candidate is as likely as with the names sorted, and
// only the fallback needs byte order, which a scan for the least name
// gives without sorting them all.
Result<std::string> determineAudioResource(const MetricsData& metrics);
Result<std::string> determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings,
                                           CloseBatcher* closes = nullptr);

// The candidates a draw picks from, "assets/music/<name>" in the order the
// directory gives them: the listing described above, read afresh.
//
// An empty list is "no candidates": the directory holds no such name, or
// opening or reading it says that it is missing (ENOENT), refused (EACCES,
// EPERM) or not a directory (ENOTDIR); names read before the directory
// went away still count. Every other failure of open or getdents64 (out of
// descriptors or memory, an I/O error, ...) is the server's and fails the
// listing, so that it never passes for an empty directory: the error
// carries errno as SystemCode and reads "open assets/music: <system text>"
// or "getdents64 assets/music: <system text>".
Result<std::vector<std::string>> listTrackCandidates(const SelectorSettings& settings, CloseBatcher* closes = nullptr);

// ENCORE_MUSIC_WATCH: "on" keeps the listing between uploads (see
// MusicWatch); unset, empty or "off" lists afresh at every upload.
Result<bool> readMusicWatch(const std::function<const char*(const char*)>& lookup);

// Whether the watch can stand in for listing afresh under `baseDirectory`
// (empty: the working directory): it places the watches once, as a loop
// will, and fails when inotify refuses them or when a directory on the way
// to the music directory lives on a file system that another machine can
// change unseen (NFS, CIFS, FUSE and the like), naming the directory and
// the file system.
Result<void> checkMusicWatch(const std::string& baseDirectory, const StatFsCall& statFs = nullptr);

}  // namespace encore
