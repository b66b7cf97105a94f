// What the kernel knows about this process, for the metrics page: when it
// started, the CPU time it used, how much memory it holds, and how many
// descriptors it has open of how many it may. Read from /proc; the root is a
// setting so that tests can hand in a tree of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace encore {

struct ProcessStats {
  std::optional<double> StartTimeSeconds;  // since the Unix epoch
  std::optional<double> CpuSeconds;        // user and system time, all threads
  std::optional<uint64_t> ResidentBytes;
  std::optional<uint64_t> VirtualBytes;
  std::optional<uint64_t> OpenDescriptors;
  std::optional<uint64_t> MaxDescriptors;  // the soft limit; empty when unlimited
};

struct ProcessStatsSource {
  std::string ProcRoot = "/proc";  // holds "stat" and "self/{stat,statm,limits,fd}"
  long TicksPerSecond = 0;         // 0: the system's (sysconf)
  long PageSize = 0;               // 0: the system's (sysconf)
};

// A figure that cannot be read is left empty, not guessed.
ProcessStats readProcessStats(const ProcessStatsSource& source = {});

}  // namespace encore
