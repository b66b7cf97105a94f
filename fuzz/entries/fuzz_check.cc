#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace encore::fuzz {
namespace {

void abortOnFailure(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

FuzzFailureHandler failureHandler = abortOnFailure;

}  // namespace

void setFuzzFailureHandler(FuzzFailureHandler handler) {
  failureHandler = handler != nullptr ? handler : abortOnFailure;
}

void fuzzRequire(bool condition, std::string_view what) {
  if (condition) return;
  failureHandler(what);
  // A handler that returns would let a broken property pass unnoticed.
  abortOnFailure(what);
}

}  // namespace encore::fuzz
