#include "common/throw_trace.h"

#include <cxxabi.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <typeinfo>

namespace encore {
namespace {

// Deep enough for a connection thread: listener, router, the five stages and
// a handler with its helpers stay well below this.
constexpr size_t kMaxFrames = 128;

struct ThrowRecord {
  const void* Object = nullptr;          // the thrown object
  const std::type_info* Type = nullptr;  // its type
  std::array<uintptr_t, kMaxFrames> Frames{};
  size_t Count = 0;
};

// The thread's own record of its last throw, and the slot installed in its
// place while a task runs (each task keeps its own).
struct ThreadThrows {
  ThrowRecord Own;
  ThrowRecord* Installed = nullptr;
};
thread_local ThreadThrows thisThread;

ThrowRecord& lastThrowRecord() { return thisThread.Installed != nullptr ? *thisThread.Installed : thisThread.Own; }

struct Walk {
  uintptr_t* Frames;
  size_t Capacity;
  size_t Count;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
  auto* walk = static_cast<Walk*>(argument);
  if (walk->Count == walk->Capacity) return _URC_END_OF_STACK;
  uintptr_t address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;
  walk->Frames[walk->Count++] = address;
  return _URC_NO_REASON;
}

// Walks the current stack and keeps the frames from the one whose return
// address is `start` outwards: the frames of the walk itself (and how many
// there are depends on inlining) are left out. Keeps every frame if `start`
// is not met.
size_t collectFrames(uintptr_t* frames, size_t capacity, uintptr_t start) {
  Walk walk{frames, capacity, 0};
  _Unwind_Backtrace(collectFrame, &walk);
  for (size_t i = 0; i < walk.Count; ++i) {
    if (frames[i] != start) continue;
    std::copy(frames + i, frames + walk.Count, frames);
    return walk.Count - i;
  }
  return walk.Count;
}

}  // namespace

class ThrowTraceSlot : public ThrowRecord {};

ThrowTraceSlot* newThrowTraceSlot() { return new ThrowTraceSlot; }
void deleteThrowTraceSlot(ThrowTraceSlot* slot) { delete slot; }

ThrowTraceSlot* installThrowTraceSlot(ThrowTraceSlot* slot) {
  auto* previous = static_cast<ThrowTraceSlot*>(thisThread.Installed);
  thisThread.Installed = slot;
  return previous;
}

std::vector<uintptr_t> framesOfThrow(const std::type_info& type, const void* object) {
  const ThrowRecord& lastThrow = lastThrowRecord();
  if (lastThrow.Type == nullptr || type != *lastThrow.Type) return {};
  if (object != nullptr && object != lastThrow.Object) return {};
  return {lastThrow.Frames.begin(), lastThrow.Frames.begin() + static_cast<std::ptrdiff_t>(lastThrow.Count)};
}

void recordThrow(const void* object, const std::type_info* type, uintptr_t throwSite) {
  ThrowRecord& lastThrow = lastThrowRecord();
  lastThrow.Object = object;
  lastThrow.Type = type;
  lastThrow.Count = collectFrames(lastThrow.Frames.data(), lastThrow.Frames.size(), throwSite);
}

std::vector<uintptr_t> framesOfCurrentException(const void* thrownObject) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? framesOfThrow(*type, thrownObject) : std::vector<uintptr_t>{};
}

std::vector<uintptr_t> framesHere() {
  std::array<uintptr_t, kMaxFrames> frames;
  size_t count = collectFrames(frames.data(), frames.size(), reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  return {frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace encore
