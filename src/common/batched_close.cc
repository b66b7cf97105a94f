/*
 * Keeps the batcher in a thread-local pointer, so installing one affects only closes made by that
 * same thread.
 */
#include "common/batched_close.h"

#include <unistd.h>

#include <utility>

namespace encore {
namespace {
thread_local CloseBatcher* threadBatcher = nullptr;
}  // namespace

CloseBatcher* setThreadCloseBatcher(CloseBatcher* batcher) { return std::exchange(threadBatcher, batcher); }

void closeInBatch(int fd) {
  if (threadBatcher != nullptr) {
    threadBatcher->closeLater(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace encore
