// The cryptographically secure random source, behind an interface so that
// tests can make track choice and multipart boundaries deterministic, or make
// the source fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace encore {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `size` bytes at `buffer`, or fails without a partial promise.
  virtual Result<void> fill(void* buffer, size_t size) = 0;
};

// The operating system's source (getrandom), safe for concurrent use.
RandomSource& systemRandom();

// A uniform draw from [0, bound) without modulo bias; bound must be > 0.
Result<uint64_t> uniformIndex(RandomSource& source, uint64_t bound);

}  // namespace encore
