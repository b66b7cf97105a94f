#include "common/random_source.h"

#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace encore {
namespace {

Result<void> fillFromKernel(unsigned char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("getrandom: ") + std::strerror(errno), errno);
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Every upload draws a track, so small draws are served from a per-thread
// reserve of the kernel's bytes, refilled by one getrandom call per 256
// bytes instead of one per draw. Bytes are handed out once and wiped as
// they go; the process never forks, so no two processes share a reserve.
class SystemRandom : public RandomSource {
 public:
  Result<void> fill(void* buffer, size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    if (size > kReserve / 4) return fillFromKernel(out, size);
    thread_local Reserve reserve;
    if (reserve.Left < size) {
      auto filled = fillFromKernel(reserve.Bytes, kReserve);
      if (!filled) return filled;
      reserve.Left = kReserve;
    }
    unsigned char* taken = reserve.Bytes + (kReserve - reserve.Left);
    std::memcpy(out, taken, size);
    std::memset(taken, 0, size);
    reserve.Left -= size;
    return {};
  }

 private:
  static constexpr size_t kReserve = 256;
  // The kernel's bytes not yet handed out are the last Left of Bytes.
  struct Reserve {
    unsigned char Bytes[kReserve];
    size_t Left = 0;
  };
};

}  // namespace

RandomSource& systemRandom() {
  static SystemRandom source;
  return source;
}

Result<uint64_t> uniformIndex(RandomSource& source, uint64_t bound) {
  if (bound <= 1) return uint64_t{0};
  // Reject draws from the incomplete top block so every index is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    uint64_t draw = 0;
    auto filled = source.fill(&draw, sizeof draw);
    if (!filled) return fail(filled.error());
    if (draw < limit) return draw % bound;
  }
}

}  // namespace encore
