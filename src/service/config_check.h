// `encore --check`: reads and checks every setting as a start does, looks at
// the assets, and says what the service would serve, without listening on
// anything. For an operator before a restart, or a deployment's smoke test.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "service/settings.h"

namespace encore {

struct CheckInputs {
  EnvironmentLookup Lookup;
  // The environment as "NAME=value" entries, for the unknown ENCORE_* names.
  std::span<const std::string_view> Environment;
  // Holds "assets/"; empty for the working directory.
  std::string BaseDirectory;
  // Named in the asset warnings.
  std::string WorkingDirectory;
  // Whether an event loop that wants io_uring gets it (ioRingAvailable).
  std::function<bool()> IoRingAvailable;
  // The event loops started when ENCORE_LOOPS is unset.
  std::function<unsigned()> AutomaticLoops;
};

struct CheckOutcome {
  // 0: every setting is usable and the assets can answer every upload;
  // 1: otherwise. A name that is no setting is a warning only.
  int ExitStatus = 0;
  // For standard output: what would be served, and the verdict.
  std::string Output;
  // For standard error: each problem and warning, one line each.
  std::string Errors;
};

CheckOutcome checkConfiguration(const CheckInputs& inputs);

// checkConfiguration for this process: its environment, working directory
// and kernel. Writes the outcome and returns the exit status.
int runConfigurationCheck();

}  // namespace encore
