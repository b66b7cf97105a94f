// The interception of every throw in the process (see throw_trace.h). Kept
// out of encore_common so that only the binaries that report stacks (the
// server, and the tests of its reports) replace the runtime's throw; a tool
// or a test that never reports a stack throws the runtime's way.
#include <cxxabi.h>  // declares the __cxa_throw replaced below
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "common/throw_trace.h"

namespace {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

// The C++ runtime's own __cxa_throw, next in the lookup order after ours.
ThrowFunction runtimeThrow() {
  static const ThrowFunction next = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  // Without it no exception can be thrown at all; a linked-in runtime would
  // have clashed with our definition at link time already.
  if (next == nullptr) std::abort();
  return next;
}

}  // namespace

// Defined in the executable, it takes precedence over the C++ runtime's
// definition for every throw in the process, including those inside the
// standard library. It does not return: the declaration in <cxxabi.h> says
// so, and clang refuses a [[noreturn]] here that the first declaration
// lacks in that spelling.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  // The walk starts at the throwing function.
  encore::recordThrow(object, type, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  runtimeThrow()(object, type, destroy);
  __builtin_unreachable();
}
