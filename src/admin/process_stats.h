// What the kernel knows about this process, for the metrics page: when it
// started, how much memory it holds and how many descriptors it has open.
// Read from /proc; the root is a setting so that tests can hand in a tree
// of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace encore {

struct ProcessStats {
  std::optional<double> StartTimeSeconds;  // since the Unix epoch
  std::optional<uint64_t> ResidentBytes;
  std::optional<uint64_t> OpenDescriptors;
};

struct ProcessStatsSource {
  std::string ProcRoot = "/proc";  // holds "stat" and "self/{stat,statm,fd}"
  long TicksPerSecond = 0;         // 0: the system's (sysconf)
  long PageSize = 0;               // 0: the system's (sysconf)
};

// A figure that cannot be read is left empty, not guessed.
ProcessStats readProcessStats(const ProcessStatsSource& source = {});

}  // namespace encore
