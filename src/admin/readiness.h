// GET /ready on the admin listener: whether the service can deliver what
// uploads ask for, that is, the music directory offers at least one track
// and the special file opens for reading. The answer is kept for a second,
// so that however often it is asked, the disk is looked at once a second at
// most.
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
