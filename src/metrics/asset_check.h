// What the assets offer uploads right now: whether assets/music holds tracks
// to draw from, and whether assets/flag.mp3 opens for reading. Readiness and
// `encore --check` both ask this one probe, so that what the check says
// before a start and what /ready answers later never disagree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace encore {

struct AssetStatus {
  // The tracks an ordinary upload is drawn from (listTrackCandidates).
  size_t Tracks = 0;
  // Set when the music directory could not be listed for a reason of the
  // server's own ("open assets/music: Too many open files"): uploads then
  // get 500, not 404. Tracks is 0.
  std::optional<std::string> ListingError;
  // Set when the special file does not open for reading, as
  // "cannot open assets/flag.mp3: <why>".
  std::optional<std::string> SpecialFileProblem;

  // Whether every upload can be answered with a file.
  bool servesEveryUpload() const { return Tracks > 0 && !ListingError && !SpecialFileProblem; }
};

// Looks at the disk once: the music directory as an upload lists it, and the
// special file opened without blocking (a FIFO in its place cannot hold the
// probe). `baseDirectory` holds "assets/"; empty for the working directory.
AssetStatus probeAssets(const std::string& baseDirectory);

}  // namespace encore
