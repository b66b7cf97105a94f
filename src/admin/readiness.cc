/*
 * Reports the first obstacle to serving uploads, asking the drain callback before anything else.
 * Otherwise it returns a disk verdict cached under a mutex. A stale verdict is replaced by listing
 * the tracks, then opening the special file.
 */
#include "admin/readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "metrics/track_selector.h"

namespace encore {

std::optional<std::string> ReadinessCheck::notReadyReason() {
  // Before the kept answer: the service port already refuses connections.
  if (settings_.Draining && settings_.Draining()) return std::string("draining");
  // Held during the disk check too, so simultaneous callers wait and share one result.
  std::lock_guard lock(mutex_);
  const auto now = settings_.Clock();
  // With 1000 ms, an answer from 5.0 s is reused at 5.9 s and replaced at 6.0 s, failures
  // included.
  if (!checkedAt_ || now - *checkedAt_ >= settings_.KeepAnswerFor) {
    reason_ = lookAtDisk();
    checkedAt_ = now;
  }
  return reason_;
}

std::optional<std::string> ReadinessCheck::lookAtDisk() const {
  SelectorSettings selector;
  selector.BaseDirectory = settings_.BaseDirectory;
  auto candidates = listTrackCandidates(selector);
  if (!candidates) return candidates.error().Message + ": uploads get 500";
  if (candidates->empty()) return std::string("no track in ") + kMusicDirectory + ": uploads get 404";
  const std::string special =
      settings_.BaseDirectory.empty() ? kSpecialFile : settings_.BaseDirectory + "/" + kSpecialFile;
  // Non-blocking, so that a FIFO in its place cannot hold the check.
  const UniqueFd file(::open(special.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::string("cannot open ") + kSpecialFile + ": " + std::strerror(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::string("cannot open ") + kSpecialFile + ": " + std::strerror(errno);
  // Opening a directory read-only succeeds, so only its mode reveals it.
  if (S_ISDIR(info.st_mode)) return std::string("cannot open ") + kSpecialFile + ": it is a directory";
  return std::nullopt;
}

}  // namespace encore
