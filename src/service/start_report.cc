#include "service/start_report.h"

#include <filesystem>
#include <system_error>

#include "metrics/track_selector.h"

namespace encore {
namespace {

std::string ioModeText(IoMode mode) {
  switch (mode) {
    case IoMode::Ring: return "io_uring";
    case IoMode::PlainBySetting: return "plain system calls (ENCORE_IO_URING=off)";
    case IoMode::PlainNoRing: return "plain system calls (the kernel or the sandbox offers no io_uring)";
  }
  return "unknown";
}

std::string tracksText(const AssetStatus& assets) {
  if (assets.ListingError) return "cannot be listed";
  if (assets.Tracks == 0) return "no track";
  return std::to_string(assets.Tracks) + (assets.Tracks == 1 ? " track" : " tracks");
}

}  // namespace

std::string formatStartLine(const StartFacts& facts) {
  std::string line = "encore " + facts.Version + " (revision " + facts.Revision +
                     ") listening on :" + std::to_string(facts.Port) +
                     (facts.Port == 0 ? " (every local address, a port the kernel picks)" : " (every local address)");
  line += std::string("; tls: ") + (facts.Tls ? "on" : "off");
  line += "; event loops: " + std::to_string(facts.Loops);
  line += "; io: " + ioModeText(facts.Io);
  line += std::string("; ") + kMusicDirectory + ": " + tracksText(facts.Assets);
  line += std::string("; ") + kSpecialFile + ": " + (facts.Assets.SpecialFileProblem ? "not readable" : "readable");
  if (facts.AdminAddress) line += "; admin: " + *facts.AdminAddress;
  return line;
}

std::vector<std::string> assetWarnings(const AssetStatus& assets, const std::string& workingDirectory) {
  std::vector<std::string> warnings;
  const std::string where = " (working directory " + workingDirectory + ")";
  if (assets.ListingError) {
    warnings.push_back("warning: " + *assets.ListingError + where + ": uploads get 500");
  } else if (assets.Tracks == 0) {
    warnings.push_back(std::string("warning: no track (*.mp3) in ") + kMusicDirectory + where +
                       ": uploads get 404 {\"error\":\"No MP3 files found\"}");
  }
  if (assets.SpecialFileProblem) {
    warnings.push_back("warning: " + *assets.SpecialFileProblem + where +
                       ": an upload of the calibration sequence gets an error instead of the special file");
  }
  return warnings;
}

std::string currentWorkingDirectory() {
  std::error_code failed;
  const auto path = std::filesystem::current_path(failed);
  return failed ? std::string("(unknown)") : path.string();
}

}  // namespace encore
