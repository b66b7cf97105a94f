// The call frames of the most recent throw on each thread (or task).
//
// A C++ exception unwinds the stack before any catch runs, so the frames of
// the code that failed are gone by the time the recovery stage sees the
// failure. To keep them, the server binary intercepts the runtime's throw
// entry point (__cxa_throw, in throw_interception.cc, linked only into the
// binaries that report stacks): every throw first records its return
// addresses, raw and unsymbolised, in a per-thread buffer, then continues
// into the runtime's own throw. That costs one stack walk per throw, which is
// in the order of the throw's own unwinding; names and source lines are
// looked up only when a report is written (stack_text.h). In a binary
// without the interception nothing is recorded, and framesOfThrow is empty.
//
// Rethrows ("throw;") keep the record of the original throw. A record is
// matched to the exception being handled, so a record left by another throw
// (one caught and handled during unwinding, say) is never reported for it.
#pragma once

#include <cstdint>
#include <typeinfo>
#include <vector>

namespace encore {

// The frames of the most recent throw on this thread, innermost (the
// throwing function) first, provided it threw an object of `type` at
// `object` (the thrown, most derived object; null when unknown, and then the
// type alone must match). Empty when there is no such record: the exception
// was thrown on another thread, or another throw has replaced the record.
std::vector<uintptr_t> framesOfThrow(const std::type_info& type, const void* object);

// The frames of the caller of this function, innermost first: the fallback
// when framesOfThrow has nothing.
std::vector<uintptr_t> framesHere();

// For a catch block: framesOfThrow for the exception being handled, by its
// type and, when the caller knows it, the thrown object (the most derived
// object of a caught reference). Empty without a matching record; the
// caller then takes framesHere(), so that the stack starts at its catch.
std::vector<uintptr_t> framesOfCurrentException(const void* thrownObject = nullptr);

// Where throws are recorded. Each thread starts with a slot of its own. A
// scheduler that runs several tasks on one thread gives each task a slot and
// installs it whenever that task runs, so that a record follows its task and
// a throw in one task never replaces the record another task still needs.
// Records a throw of `type` at `object`, with the frames from the one whose
// return address is `throwSite` outwards: the interception's entry point.
void recordThrow(const void* object, const std::type_info* type, uintptr_t throwSite);

class ThrowTraceSlot;
ThrowTraceSlot* newThrowTraceSlot();
void deleteThrowTraceSlot(ThrowTraceSlot* slot);
// Makes `slot` (nullptr: the thread's own) the one this thread records into,
// and returns the slot it replaces.
ThrowTraceSlot* installThrowTraceSlot(ThrowTraceSlot* slot);

}  // namespace encore
