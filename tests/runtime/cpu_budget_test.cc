/*
 * Checks how many event loops are chosen automatically and how ENCORE_LOOPS is read. The table
 * test builds a small root directory for each case, holding a process cgroup file and quota files,
 * so the host's own cgroups play no part. The quota is the lowest one found along the cgroup's
 * path, rounded up to whole CPUs, and the loop count is the smaller of quota and affinity, but at
 * least one.
 */
#include "server/runtime/cpu_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::TempDir;

// The first number in cpu.max is divided by the second: 150000 over 100000 is 1.5 CPUs and rounds
// up to 2, and 50000 gives 0.5 and so 1. With 800000 the quota is 8, but an affinity of 4 limits
// the loops to 4. A file with a zero or negative quota, a zero period or a third field counts as
// no quota.
TEST(CpuBudgetTest, LoopsAreTheAffinityCutToTheCgroupQuota) {
  // Only the line starting with "0::" gives the path to follow; the numbered lines above it belong
  // to cgroup v1 hierarchies.
  const std::string kHybrid = "12:cpu,cpuacct:/kubepods/pod1\n1:name=systemd:/kubepods/pod1\n0::/kubepods/pod1/c1\n";
  const struct {
    const char* name;
    // A level left out here has no cpu.max file. It is skipped, and the search goes on to the
    // levels above it.
    std::map<std::string, std::string> files;  // relative to the root
    unsigned affinity;
    // Empty means that no limit was found, and the loop count then follows the affinity alone.
    std::optional<unsigned> quota;
    unsigned loops;
  } kCases[] = {
      {"no cgroup file", {}, 8, std::nullopt, 8},
      {"cgroup v1 only",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       8,
       std::nullopt,
       8},
      {"no cpu.max anywhere", {{"proc/self/cgroup", "0::/\n"}}, 8, std::nullopt, 8},
      {"no quota", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}}, 8, std::nullopt, 8},
      {"whole quota, as a container sees its own cgroup",
       {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       32,
       2,
       2},
      {"fractional quota rounds up",
       {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       32,
       2,
       2},
      {"less than one CPU still gets a loop",
       {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       32,
       1,
       1},
      {"quota above the affinity",
       {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       4,
       8,
       4},
      {"the v2 line of a hybrid host, limited at the child",
       {{"proc/self/cgroup", kHybrid},
        {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "300000 100000\n"}},
       32,
       3,
       3},
      {"a parent lower than the child",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"sys/fs/cgroup/kubepods/pod1/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "400000 100000\n"}},
       32,
       1,
       1},
      {"a parent's quota binds a child without one",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"sys/fs/cgroup/kubepods/cpu.max", "200000 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"}},
       32,
       2,
       2},
      {"a path the mount does not show: its top is the process's cgroup",
       {{"proc/self/cgroup", "0::/docker/abc\n"}, {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
       32,
       3,
       3},
      {"a path outside the namespace reads only the top",
       {{"proc/self/cgroup", "0::/../../elsewhere\n"},
        {"sys/elsewhere/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       32,
       4,
       4},
      {"garbage cpu.max is no quota",
       {{"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max", "lots\n"},
        {"sys/fs/cgroup/cpu.max", "100000 0\n"}},
       8,
       std::nullopt,
       8},
      {"garbage beside a good level",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "-5 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "0 100000\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000 extra\n"}},
       8,
       std::nullopt,
       8},
      {"garbage cgroup file",
       {{"proc/self/cgroup", "nonsense"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       8,
       std::nullopt,
       8},
      {"an affinity of none is still one loop", {}, 0, std::nullopt, 1},
  };
  // In the case outside the namespace, following the ".." parts would reach sys/elsewhere and its
  // quota of 1; the expected 4 shows that only the top of the mount was read.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's quota files out of the next.
    TempDir root;
    for (const auto& [path, content] : c.files) root.writeFile("root/" + path, content);
    // Cases without files still need the root to exist.
    root.makeDirectory("root");
    EXPECT_EQ(readCgroupCpuQuota(root.pathOf("root")), c.quota);
    EXPECT_EQ(automaticLoopCount(root.pathOf("root"), c.affinity), c.loops);
    // A trailing slash on the root must not change the result.
    EXPECT_EQ(automaticLoopCount(root.pathOf("root") + "/", c.affinity), c.loops);
  }
}

// Answers for ENCORE_LOOPS alone, so a lookup under another name would read as unset and fail the
// tests below.
Result<unsigned> loopsFrom(const char* value) {
  return readLoopCount(
      [&](const char* name) -> const char* { return std::string_view(name) == "ENCORE_LOOPS" ? value : nullptr; });
}

TEST(CpuBudgetTest, EncoreLoopsIsAutomaticUnlessSetAndRefusesBadValues) {
  EXPECT_EQ(loopsFrom(nullptr).value(), 0u);
  EXPECT_EQ(loopsFrom("").value(), 0u);
  EXPECT_EQ(loopsFrom("1").value(), 1u);
  EXPECT_EQ(loopsFrom("1024").value(), 1024u);
  // 0 and 1025 lie just outside the range. Signs, spaces and fractions are refused, not trimmed or
  // rounded, and the last value is too big for 64 bits, so it must be refused and not wrap into
  // the range.
  for (const char* bad : {"0", "1025", "-1", "+2", " 2", "2 ", "two", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto refused = loopsFrom(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message,
              std::string("invalid ENCORE_LOOPS \"") + bad + "\": want a whole number from 1 to 1024");
  }
}

}  // namespace
}  // namespace encore
