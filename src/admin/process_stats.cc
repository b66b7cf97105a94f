#include "admin/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "common/small_file.h"

namespace encore {
namespace {

std::optional<uint64_t> parseCount(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;  // out of range
  }
}

// The fields of /proc/self/stat from the third on, so that field n is at
// index n - 3. The second field (the command) is in parentheses and may hold
// spaces and parentheses itself, so counting starts after the last ')'.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream text(stat.substr(close + 1));
  for (std::string field; text >> field;) fields.push_back(field);
  return fields;
}

std::optional<uint64_t> statField(const std::vector<std::string>& fields, size_t number) {
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return parseCount(fields[number - 3]);
}

// The soft limit of "Max open files" in /proc/self/limits, whose columns are
// the limit's name (words and spaces), the soft and the hard limit, and the
// unit.
std::optional<uint64_t> softDescriptorLimit(const std::string& limits) {
  constexpr std::string_view kName = "Max open files";
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kName, 0) != 0) continue;
    std::istringstream columns(line.substr(kName.size()));
    std::string soft;
    columns >> soft;
    return parseCount(soft);  // "unlimited" stays empty
  }
  return std::nullopt;
}

// "btime <seconds>" of /proc/stat: when the system booted.
std::optional<uint64_t> bootTime(const std::string& stat) {
  std::istringstream lines(stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) {
      return parseCount(line.substr(6));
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

  if (auto ownStat = readSmallFile(self + "stat"); ownStat && ticks > 0) {
    const std::vector<std::string> fields = statFields(*ownStat);
    const auto seconds = [&](uint64_t count) { return static_cast<double>(count) / static_cast<double>(ticks); };
    // Fields 14 and 15: user and system time in clock ticks.
    auto user = statField(fields, 14);
    auto system = statField(fields, 15);
    if (user && system) stats.CpuSeconds = seconds(*user + *system);
    // Field 22: start time in clock ticks after boot.
    auto started = statField(fields, 22);
    auto systemStat = readSmallFile(source.ProcRoot + "/stat");
    auto booted = systemStat ? bootTime(*systemStat) : std::nullopt;
    if (started && booted) {
      stats.StartTimeSeconds = static_cast<double>(*booted) + seconds(*started);
    }
  }
  if (auto statm = readSmallFile(self + "statm"); statm && pageSize > 0) {
    std::istringstream fields(*statm);
    uint64_t size = 0, resident = 0;
    if (fields >> size >> resident) {
      stats.VirtualBytes = size * static_cast<uint64_t>(pageSize);
      stats.ResidentBytes = resident * static_cast<uint64_t>(pageSize);
    }
  }
  if (auto limits = readSmallFile(self + "limits")) stats.MaxDescriptors = softDescriptorLimit(*limits);
  stats.OpenDescriptors = countEntries(self + "fd");
  return stats;
}

}  // namespace encore
