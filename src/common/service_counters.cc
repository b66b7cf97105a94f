#include "common/service_counters.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace encore {
namespace {

// One thread's counts. Only that thread writes them, so a bump is a load
// and a store, not a locked read-modify-write; readers on other threads
// see each value whole (relaxed atomics) and a sum that may trail by the
// requests in flight.
struct CounterBlock {
  std::array<std::atomic<uint64_t>, static_cast<size_t>(ServiceEvent::kCount)> Events{};
  std::array<std::atomic<int64_t>, static_cast<size_t>(ServiceLevel::kCount)> Levels{};
  struct Route {
    std::array<std::atomic<uint64_t>, kStatusSlots> ByStatus{};
    std::array<std::atomic<uint64_t>, kDurationBuckets.size()> Buckets{};
    std::atomic<uint64_t> Requests{0};
    std::atomic<int64_t> DurationNanoseconds{0};
  };
  std::array<Route, static_cast<size_t>(RouteKind::kCount)> Routes{};
  std::atomic<uint64_t> BodyBytes{0};
  std::atomic<uint64_t> RequestBodyBytes{0};
};

template <typename T>
void bump(std::atomic<T>& value, T by) {
  value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Every block ever made. A thread's block outlives the thread, so that what
// it counted still adds up.
struct Registry {
  std::mutex Mutex;
  std::vector<std::unique_ptr<CounterBlock>> Blocks;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: threads may count during exit
  return *instance;
}

CounterBlock& myBlock() {
  thread_local CounterBlock* block = [] {
    Registry& all = registry();
    std::lock_guard lock(all.Mutex);  // once per thread
    all.Blocks.push_back(std::make_unique<CounterBlock>());
    return all.Blocks.back().get();
  }();
  return *block;
}

size_t statusSlot(int status) {
  if (status < kFirstCountedStatus || status > kLastCountedStatus) return kStatusSlots - 1;
  return static_cast<size_t>(status - kFirstCountedStatus);
}

size_t durationBucket(int64_t nanoseconds) {
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  return static_cast<size_t>(std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds) -
                             kDurationBuckets.begin());
}

}  // namespace

void countEvent(ServiceEvent event) { bump(myBlock().Events[static_cast<size_t>(event)], uint64_t{1}); }

void moveLevel(ServiceLevel level, int64_t delta) { bump(myBlock().Levels[static_cast<size_t>(level)], delta); }

void countRequestBodyBytes(uint64_t bytes) { bump(myBlock().RequestBodyBytes, bytes); }

void countRequest(RouteKind route, int status, uint64_t bodyBytes, int64_t nanoseconds) {
  CounterBlock& block = myBlock();
  CounterBlock::Route& counts = block.Routes[static_cast<size_t>(route)];
  bump(counts.ByStatus[statusSlot(status)], uint64_t{1});
  // Past the last bound: counted only in the total (the +Inf bucket).
  if (size_t bucket = durationBucket(nanoseconds); bucket < kDurationBuckets.size()) {
    bump(counts.Buckets[bucket], uint64_t{1});
  }
  bump(counts.Requests, uint64_t{1});
  bump(counts.DurationNanoseconds, nanoseconds);
  bump(block.BodyBytes, bodyBytes);
}

ServiceCounts readServiceCounts() {
  ServiceCounts sum;
  Registry& all = registry();
  std::lock_guard lock(all.Mutex);
  auto read = [](const auto& value) { return value.load(std::memory_order_relaxed); };
  for (const auto& block : all.Blocks) {
    for (size_t i = 0; i < sum.Events.size(); ++i) sum.Events[i] += read(block->Events[i]);
    for (size_t i = 0; i < sum.Levels.size(); ++i) sum.Levels[i] += read(block->Levels[i]);
    for (size_t r = 0; r < sum.Routes.size(); ++r) {
      const CounterBlock::Route& from = block->Routes[r];
      ServiceCounts::Route& to = sum.Routes[r];
      for (size_t i = 0; i < kStatusSlots; ++i) to.ByStatus[i] += read(from.ByStatus[i]);
      for (size_t i = 0; i < kDurationBuckets.size(); ++i) to.Buckets[i] += read(from.Buckets[i]);
      to.Requests += read(from.Requests);
      to.DurationNanoseconds += read(from.DurationNanoseconds);
    }
    sum.BodyBytes += read(block->BodyBytes);
    sum.RequestBodyBytes += read(block->RequestBodyBytes);
  }
  return sum;
}

}  // namespace encore
