#include "server/pipeline/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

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

thread_local ThrowRecord lastThrow;

struct Walk {
  uintptr_t* Frames;
  size_t Capacity;
  size_t Count;
  int Skip;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
  auto* walk = static_cast<Walk*>(argument);
  if (walk->Skip > 0) {
    --walk->Skip;
    return _URC_NO_REASON;
  }
  if (walk->Count == walk->Capacity) return _URC_END_OF_STACK;
  uintptr_t address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;
  walk->Frames[walk->Count++] = address;
  return _URC_NO_REASON;
}

// Walks the stack of the caller; `skip` frames above the walker's caller are
// left out.
size_t collectFrames(uintptr_t* frames, size_t capacity, int skip) {
  Walk walk{frames, capacity, 0, skip};
  _Unwind_Backtrace(collectFrame, &walk);
  return walk.Count;
}

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction runtimeThrow() {
  static const ThrowFunction next = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

std::vector<uintptr_t> framesOfThrow(const std::type_info& type, const void* object) {
  if (lastThrow.Type == nullptr || type != *lastThrow.Type) return {};
  if (object != nullptr && object != lastThrow.Object) return {};
  return {lastThrow.Frames.begin(), lastThrow.Frames.begin() + static_cast<std::ptrdiff_t>(lastThrow.Count)};
}

__attribute__((noinline)) std::vector<uintptr_t> framesHere() {
  std::array<uintptr_t, kMaxFrames> frames;
  // Frame 0 is this function; the walk starts at its caller.
  size_t count = collectFrames(frames.data(), frames.size(), 1);
  return {frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace encore

// The interception itself. Defined in the executable, it takes precedence
// over the C++ runtime's definition for every throw in the process,
// including those inside the standard library.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using encore::lastThrow;
  lastThrow.Object = object;
  lastThrow.Type = type;
  // Frame 0 is this function; the walk starts at the throwing function.
  lastThrow.Count = encore::collectFrames(lastThrow.Frames.data(), lastThrow.Frames.size(), 1);
  encore::runtimeThrow()(object, type, destroy);
  __builtin_unreachable();
}
