// What `encore --check` says a start would do: one line with what it would
// serve (version, where it listens, TLS, event loops, how the loops make
// their system calls, the assets), and a warning line for each thing that
// will make uploads fail. Started from the wrong directory, encore answers
// every upload with {"error":"No MP3 files found"}, and a start stays silent
// (its first output is the first request's access-log lines), so the check
// is where that shows. A start never fails for these: tracks may be copied
// in later, and the music directory is listed afresh for every upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/asset_check.h"

namespace encore {

// How the event loops make their system calls.
enum class IoMode {
  Ring,            // batched through io_uring
  PlainBySetting,  // plain calls: ENCORE_IO_URING=off
  PlainNoRing,     // plain calls: the kernel or the sandbox offers no ring
};

struct StartFacts {
  std::string Version;
  std::string Revision;
  uint16_t Port = 0;  // from PORT; 0 lets the kernel pick one at the bind
  bool Tls = false;   // the port speaks TLS only
  unsigned Loops = 0;
  IoMode Io = IoMode::Ring;
  // The admin listener's address as configured, with the port it bound.
  std::optional<std::string> AdminAddress;
  AssetStatus Assets;
  // Named in the warnings, since the assets are found relative to it.
  std::string WorkingDirectory;
};

// What a start would serve, as one line, e.g.
//   encore 0.9.0 (revision a1b2c3d) listening on :8080 (every local
//   address); tls: off; event loops: 4; io: io_uring; assets/music: 3
//   tracks; assets/flag.mp3: readable
// (one line). Its pieces after the first are "topic: value", separated by
// "; ", so that a piece can be added without changing the others.
std::string formatStartLine(const StartFacts& facts);

// One line for each asset problem, each starting "warning: " and saying what
// uploads get because of it; none when every upload can be answered.
std::vector<std::string> assetWarnings(const AssetStatus& assets, const std::string& workingDirectory);

// The process's working directory, for the warnings; "(unknown)" when it
// cannot be read (removed under the process, say).
std::string currentWorkingDirectory();

}  // namespace encore
