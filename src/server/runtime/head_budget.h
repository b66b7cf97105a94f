// The bytes that connections hold in request heads not yet whole, summed
// over every loop of a listener, against a budget.
//
// A head may be as long as the server accepts (a megabyte), and without
// time limits a client may send most of one and stop: a few hundred such
// clients would hold hundreds of megabytes for as long as they like. Over
// the budget, the loop on which a head grew closes its own connections with
// the most unfinished head bytes, the largest first, until the sum is back
// under it; a client below the budget sees no difference at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/result.h"

namespace encore {

// ENCORE_HEAD_BUDGET_MIB through `lookup`: a whole number of MiB from 0 to
// 1048576 (0: no budget); unset or empty is kDefaultHeadBudgetMib.
inline constexpr uint64_t kDefaultHeadBudgetMib = 64;
Result<uint64_t> readHeadBudget(const std::function<const char*(const char*)>& lookup);

class HeadBudget {
 public:
  // `limit` in bytes; 0 for no budget.
  explicit HeadBudget(uint64_t limit = 0) : limit_(static_cast<int64_t>(limit)) {}
  // Before any loop uses it.
  void setLimit(uint64_t limit) { limit_ = static_cast<int64_t>(limit); }

  // A connection's unfinished head grew (or shrank, or was done with) by
  // `delta` bytes.
  void change(int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  bool over() const { return limit_ != 0 && held_.load(std::memory_order_relaxed) > limit_; }
  // Takes `bytes` out of the sum if it is over the budget: true when they
  // were taken, and their connection is to close. Loops that shed at once
  // each take their share from what is over only, so that together they
  // close no more than brings the sum under the budget.
  bool takeIfOver(int64_t bytes) {
    int64_t held = held_.load(std::memory_order_relaxed);
    while (limit_ != 0 && held > limit_) {
      if (held_.compare_exchange_weak(held, held - bytes, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  int64_t held() const { return held_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  std::atomic<int64_t> held_{0};
  int64_t limit_;
};

}  // namespace encore
