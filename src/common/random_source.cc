#include "common/random_source.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace encore {
namespace {

class SystemRandom : public RandomSource {
 public:
  Result<void> fill(void* buffer, size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      ssize_t n = ::getrandom(out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("getrandom: ") + std::strerror(errno), errno);
      out += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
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
