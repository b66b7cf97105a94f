// Track selection: names the file that answers a metrics upload. A match of
// the calibration sequence gets the special file; any other upload gets an
// MP3 drawn at random from the music directory, listed afresh at every call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/batched_close.h"
#include "common/random_source.h"
#include "common/result.h"
#include "metrics/metrics_format.h"

namespace encore {

inline constexpr const char* kSpecialFile = "assets/flag.mp3";
inline constexpr const char* kMusicDirectory = "assets/music";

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
Result<std::string> determineAudioResource(const MetricsData& metrics);
Result<std::string> determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings,
                                           CloseBatcher* closes = nullptr);

// The candidates a draw picks from, "assets/music/<name>" in byte order:
// the listing described above, read afresh.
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

}  // namespace encore
