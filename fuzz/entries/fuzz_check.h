// Property checks inside the fuzz entries. A broken property is a fault like
// a crash: under libFuzzer it must abort, so that the input is saved; in the
// corpus replay test it must fail the test and name the input.
#pragma once

#include <string_view>

namespace encore::fuzz {

// Called with a description of the broken property. It must not return
// normally: the default prints "fuzz property broken: <what>" on standard
// error and aborts; the replay test installs one that throws.
using FuzzFailureHandler = void (*)(std::string_view what);

// Replaces the failure handler for the whole process; nullptr restores the
// default.
void setFuzzFailureHandler(FuzzFailureHandler handler);

// Reports `what` through the failure handler unless `condition` holds.
void fuzzRequire(bool condition, std::string_view what);

}  // namespace encore::fuzz
