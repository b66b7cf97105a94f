// How many event loops the process can keep busy: the CPUs it may run on
// (its affinity mask, as a cpuset sets it), cut to the CPU time its cgroup
// grants (the cgroup v2 quota in cpu.max, as a container's CPU limit sets
// it). A pod limited to one CPU on a 32-core node may run on all 32 cores,
// but 32 loops would share one CPU's worth of time and be throttled in turn.
// The files are read under an injectable root, so that tests fake a cgroup
// tree in a temporary directory.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace encore {

// The largest ENCORE_LOOPS accepted: far beyond any machine this runs on,
// and each loop is a thread.
inline constexpr unsigned kMaxLoops = 1024;

// The CPUs' worth of time the cgroup v2 quota grants the process, rounded up
// ("150000 100000" in cpu.max is 1.5 CPUs: 2), or nullopt when no quota
// applies. The process's cgroup is the "0::<path>" line of
// <root>/proc/self/cgroup; its cpu.max is <root>/sys/fs/cgroup/<path>/cpu.max.
// Every level from there up to the mount's top counts, and the lowest quota
// wins: a container usually sees its own cgroup as "/", with the limit at the
// top of its mount, and a parent's limit binds its children. No v2 line (a
// cgroup v1 host), missing files, "max" and lines that do not parse are
// levels without a quota.
std::optional<unsigned> readCgroupCpuQuota(const std::string& root);

// The number of CPUs in the process's affinity mask, at least 1.
unsigned affinityCpuCount();

// The event loops to run when none are configured: the smaller of
// `affinityCpus` and the cgroup quota under `root`, at least 1.
unsigned automaticLoopCount(const std::string& root, unsigned affinityCpus);

// ENCORE_LOOPS, read through `lookup` (getenv's shape): unset or empty gives
// 0 (automatic); otherwise a whole number from 1 to kMaxLoops, and anything
// else fails with a text naming the variable.
Result<unsigned> readLoopCount(const std::function<const char*(const char*)>& lookup);

}  // namespace encore
