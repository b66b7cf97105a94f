// GET /ready on the admin listener: whether the service should be sent
// uploads, that is, it is not draining after a stop signal, the music
// directory offers at least one track and the special file opens for
// reading. What the disk says is kept for a second, so that however often
// it is asked, the disk is looked at once a second at most; a drain shows
// at once, so that a load balancer takes the service out of rotation while
// it still finishes its requests, not only once it has exited.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace encore {

struct ReadinessSettings {
  // Directory holding "assets/"; empty for the working directory.
  std::string BaseDirectory;
  std::function<std::chrono::steady_clock::time_point()> Clock = std::chrono::steady_clock::now;
  std::chrono::milliseconds KeepAnswerFor{1000};
  // Whether a stop signal has started a drain, asked at every check: once
  // true it stays so, as the process exits at the drain's end. Unset: the
  // service never drains.
  std::function<bool()> Draining{};
};

class ReadinessCheck {
 public:
  explicit ReadinessCheck(ReadinessSettings settings) : settings_(std::move(settings)) {}

  // Empty when ready, else why not, as one line without its line feed.
  std::optional<std::string> notReadyReason();

 private:
  std::optional<std::string> lookAtDisk() const;

  ReadinessSettings settings_;
  std::mutex mutex_;  // the admin listener's requests only, never the service's
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  std::optional<std::string> reason_;
};

}  // namespace encore
