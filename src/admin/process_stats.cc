#include "admin/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace encore {
namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Field 22 of /proc/self/stat: start time in clock ticks after boot. The
// second field (the command) is in parentheses and may hold spaces, so
// counting starts after its closing parenthesis.
std::optional<uint64_t> startTicks(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      try {
        return std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// "btime <seconds>" of /proc/stat: when the system booted.
std::optional<uint64_t> bootTime(const std::string& stat) {
  std::istringstream lines(stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoull(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> countEntries(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return std::nullopt;
  // The listing's own descriptor is among the entries while it is read.
  const std::string own = std::to_string(::dirfd(listing));
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(listing);
  return count;
}

}  // namespace

ProcessStats readProcessStats(const ProcessStatsSource& source) {
  ProcessStats stats;
  const long ticks = source.TicksPerSecond > 0 ? source.TicksPerSecond : ::sysconf(_SC_CLK_TCK);
  const long pageSize = source.PageSize > 0 ? source.PageSize : ::sysconf(_SC_PAGESIZE);
  const std::string self = source.ProcRoot + "/self/";

  auto ownStat = readText(self + "stat");
  auto systemStat = readText(source.ProcRoot + "/stat");
  if (ownStat && systemStat && ticks > 0) {
    auto started = startTicks(*ownStat);
    auto booted = bootTime(*systemStat);
    if (started && booted) {
      stats.StartTimeSeconds =
          static_cast<double>(*booted) + static_cast<double>(*started) / static_cast<double>(ticks);
    }
  }
  if (auto statm = readText(self + "statm"); statm && pageSize > 0) {
    std::istringstream fields(*statm);
    uint64_t size = 0, resident = 0;
    if (fields >> size >> resident) stats.ResidentBytes = resident * static_cast<uint64_t>(pageSize);
  }
  stats.OpenDescriptors = countEntries(self + "fd");
  return stats;
}

}  // namespace encore
