#include "admin/readiness.h"

#include "metrics/asset_check.h"
#include "metrics/track_selector.h"

namespace encore {

std::optional<std::string> ReadinessCheck::notReadyReason() {
  // Before the kept answer: the service port already refuses connections.
  if (settings_.Draining && settings_.Draining()) return std::string("draining");
  std::lock_guard lock(mutex_);
  const auto now = settings_.Clock();
  if (!checkedAt_ || now - *checkedAt_ >= settings_.KeepAnswerFor) {
    const uint64_t shortages = settings_.DescriptorShortages ? settings_.DescriptorShortages() : 0;
    if (shortages > shortages_) {
      reason_ = "out of file descriptors: connections and uploads fail";
    } else {
      reason_ = lookAtDisk();
    }
    shortages_ = shortages;
    checkedAt_ = now;
  }
  return reason_;
}

std::optional<std::string> ReadinessCheck::lookAtDisk() const {
  const AssetStatus assets = probeAssets(settings_.BaseDirectory);
  if (assets.ListingError) return *assets.ListingError + ": uploads get 500";
  if (assets.Tracks == 0) return std::string("no track in ") + kMusicDirectory + ": uploads get 404";
  return assets.SpecialFileProblem;
}

}  // namespace encore
