// Track selection: names the file that answers a metrics upload. A match of
// the calibration sequence gets the special file; any other upload gets an
// MP3 drawn at random from the music directory, listed afresh at every call.
#pragma once

#include <string>
#include <vector>

#include "common/random_source.h"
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
};

// The path of the file for `metrics`, relative to the working directory:
//  - "assets/flag.mp3" when the recent actions match the calibration
//    sequence, without looking at the file system at all;
//  - else "assets/music/<name>" for a name drawn uniformly from the entries
//    of "assets/music" (symbolic links followed) whose names end in ".mp3",
//    lower case, entries of any kind and dot-files included. When the random
//    source fails, the first such name in byte order;
//  - "" when there is none, including when the directory is missing,
//    unreadable or not a directory.
// Never fails and never logs. A listing error part-way keeps the names read
// before it.
std::string determineAudioResource(const MetricsData& metrics);
std::string determineAudioResource(const MetricsData& metrics, const SelectorSettings& settings);

// The candidates a draw picks from, "assets/music/<name>" in byte order:
// the listing described above, read afresh.
std::vector<std::string> listTrackCandidates(const SelectorSettings& settings);

}  // namespace encore
