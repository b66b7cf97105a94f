// The libFuzzer side of one fuzz target. Each binary is this file compiled
// with ENCORE_FUZZ_TARGET naming its entry in the target table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_entries.h"

#ifndef ENCORE_FUZZ_TARGET
#error "ENCORE_FUZZ_TARGET must name the target"
#endif

namespace {

const encore::fuzz::FuzzTarget& thisTarget() {
  static const encore::fuzz::FuzzTarget* target = encore::fuzz::findFuzzTarget(ENCORE_FUZZ_TARGET);
  if (target == nullptr) std::abort();  // a build with a name missing from the table
  return *target;
}

}  // namespace

// Adds the target's -max_len to the command line unless one is given, so the
// binary runs with a sensible limit however it is started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  static std::string maxLength = "-max_len=" + std::to_string(thisTarget().MaxLength);
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, maxLength.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  thisTarget().Entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
