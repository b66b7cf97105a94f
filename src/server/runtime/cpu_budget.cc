#include "server/runtime/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "common/small_file.h"

namespace encore {
namespace {

// `relative` (no leading "/") under `root`.
std::string underRoot(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  path += relative;
  return path;
}

// The path of the "0::<path>" line of /proc/self/cgroup, the process's
// place in the cgroup v2 hierarchy; nullopt on a host with v1 only.
std::optional<std::string> cgroupV2Path(std::string_view cgroupFile) {
  while (!cgroupFile.empty()) {
    size_t end = cgroupFile.find('\n');
    std::string_view line = cgroupFile.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    cgroupFile.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The directories from the process's cgroup up to the top of the mount, as
// paths under it ("a/b", "a", ""). A path that is not absolute or that
// climbs ("/../x": a cgroup outside this namespace's view) leaves only the
// top, which is the process's own cgroup as the namespace shows it.
std::vector<std::string> cgroupLevels(std::string_view path) {
  std::vector<std::string> segments;
  bool usable = path.starts_with('/');
  while (usable && !path.empty()) {
    path.remove_prefix(1);  // the "/"
    size_t end = path.find('/');
    std::string_view segment = path.substr(0, end);
    if (segment == "." || segment == "..") usable = false;
    if (!segment.empty()) segments.emplace_back(segment);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  if (!usable) segments.clear();
  std::vector<std::string> levels;
  std::string joined;
  levels.push_back("");
  for (const auto& segment : segments) {
    joined += joined.empty() ? segment : "/" + segment;
    levels.push_back(joined);
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

std::optional<uint64_t> parseWhole(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// cpu.max holds "<quota> <period>\n" in microseconds, or "max <period>\n"
// for no quota. The CPUs it grants, rounded up; nullopt for "max" and for
// anything that does not parse.
std::optional<unsigned> cpusOfCpuMax(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parseWhole(text.substr(0, space));
  auto period = parseWhole(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

}  // namespace

std::optional<unsigned> readCgroupCpuQuota(const std::string& root) {
  auto cgroupFile = readSmallFile(underRoot(root, "proc/self/cgroup"));
  if (!cgroupFile) return std::nullopt;
  auto path = cgroupV2Path(*cgroupFile);
  if (!path) return std::nullopt;
  std::optional<unsigned> lowest;
  for (const auto& level : cgroupLevels(*path)) {
    const std::string directory = level.empty() ? "sys/fs/cgroup/" : "sys/fs/cgroup/" + level + "/";
    auto cpuMax = readSmallFile(underRoot(root, directory + "cpu.max"));
    if (!cpuMax) continue;
    auto cpus = cpusOfCpuMax(*cpuMax);
    if (cpus && (!lowest || *cpus < *lowest)) lowest = cpus;
  }
  return lowest;
}

unsigned affinityCpuCount() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned automaticLoopCount(const std::string& root, unsigned affinityCpus) {
  unsigned loops = affinityCpus;
  if (auto quota = readCgroupCpuQuota(root)) loops = std::min(loops, *quota);
  return std::max(1u, loops);
}

Result<unsigned> readLoopCount(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_LOOPS");
  if (value == nullptr || *value == '\0') return 0u;
  auto loops = parseWhole(value);
  if (!loops || *loops < 1 || *loops > kMaxLoops) {
    return fail(std::string("invalid ENCORE_LOOPS \"") + value + "\": want a whole number from 1 to " +
                std::to_string(kMaxLoops));
  }
  return static_cast<unsigned>(*loops);
}

}  // namespace encore
