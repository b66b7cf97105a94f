// GET /ready on the admin listener: whether the service should be sent
// uploads, that is, it is not draining after a stop signal, the music
// directory offers at least one track and the special file opens for
// reading. What the disk says is kept for a second, so that however often
// it is asked, the disk is looked at once a second at most; a drain shows
// at once, so that a load balancer takes the service out of rotation while
// it still finishes its requests, not only once it has exited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/service_counters.h"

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
  // How many accepts and opens have failed for want of descriptors so far
  // (the service counters' DescriptorShortage): a count that grew since the
  // last look says the process is short of them now, although the look's
  // own opens may happen to find one free.
  std::function<uint64_t()> DescriptorShortages = [] {
    return readServiceCounts().event(ServiceEvent::DescriptorShortage);
  };
};

class ReadinessCheck {
 public:
  explicit ReadinessCheck(ReadinessSettings settings)
      : settings_(std::move(settings)),
        shortages_(settings_.DescriptorShortages ? settings_.DescriptorShortages() : 0) {}

  // Empty when ready, else why not, as one line without its line feed.
  std::optional<std::string> notReadyReason();

 private:
  std::optional<std::string> lookAtDisk() const;

  ReadinessSettings settings_;
  std::mutex mutex_;  // the admin listener's requests only, never the service's
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  std::optional<std::string> reason_;
  uint64_t shortages_;  // DescriptorShortages at the last look
};

}  // namespace encore
