// Process figures from a /proc tree of the test's own making.
#include "admin/process_stats.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace encore {
namespace {

// With 100 ticks a second, the 250 ticks of field 22 add 2.5 s to btime 1700000000, and 5 + 6
// ticks make 0.11 s of processor time. The page size turns the first two statm counts into bytes:
// 1000 pages are 4096000 bytes and 300 pages are 1228800.
TEST(ProcessStatsTest, ReadsStartTimeCpuMemoryAndDescriptors) {
  testing_support::TempDir proc;
  proc.writeFile("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  // The command may hold spaces and parentheses; fields 14 and 15 are 5 and
  // 6 ticks, field 22 is 250 ticks.
  proc.writeFile("self/stat", "42 (en core) x) S 1 42 42 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 3 0 250 1000 77\n");
  proc.writeFile("self/statm", "1000 300 50 10 0 200 0\n");
  proc.writeFile("self/limits",
                 "Limit                     Soft Limit           Hard Limit           Units     \n"
                 "Max file size             unlimited            unlimited            bytes     \n"
                 "Max open files            1024                 524288               files     \n"
                 "Max locked memory         8388608              8388608              bytes     \n");
  // The gap before 7 tells counting the entries, which gives 4, from taking the highest number
  // plus one, which would give 8.
  for (const char* fd : {"0", "1", "2", "7"}) proc.writeFile(std::string("self/fd/") + fd, "");

  ProcessStats stats = readProcessStats({.ProcRoot = proc.path(), .TicksPerSecond = 100, .PageSize = 4096});
  // The next line dereferences the optional, so an empty one has to end the test here.
  ASSERT_TRUE(stats.StartTimeSeconds);
  EXPECT_DOUBLE_EQ(*stats.StartTimeSeconds, 1700000002.5);
  EXPECT_EQ(stats.CpuSeconds, 0.11);
  EXPECT_EQ(stats.ResidentBytes, 300u * 4096);
  EXPECT_EQ(stats.VirtualBytes, 1000u * 4096);
  EXPECT_EQ(stats.OpenDescriptors, 4u);
  EXPECT_EQ(stats.MaxDescriptors, 1024u);
}

TEST(ProcessStatsTest, WhatCannotBeReadStaysEmpty) {
  testing_support::TempDir proc;
  proc.writeFile("self/stat", "42 (encore) S\n");  // too short, and no /proc/stat
  // An unlimited soft limit has no number to report, so the figure stays empty, as do those whose
  // statm and fd entries are absent.
  proc.writeFile("self/limits", "Max open files            unlimited            unlimited            files\n");
  ProcessStats stats = readProcessStats({.ProcRoot = proc.path()});
  EXPECT_FALSE(stats.StartTimeSeconds);
  EXPECT_FALSE(stats.CpuSeconds);
  EXPECT_FALSE(stats.ResidentBytes);
  EXPECT_FALSE(stats.VirtualBytes);
  EXPECT_FALSE(stats.OpenDescriptors);
  EXPECT_FALSE(stats.MaxDescriptors);
}

TEST(ProcessStatsTest, TheRealProcessHasFigures) {
  ProcessStats stats = readProcessStats();
  EXPECT_TRUE(stats.StartTimeSeconds);
  EXPECT_GT(stats.ResidentBytes.value_or(0), 0u);
  EXPECT_GE(stats.OpenDescriptors.value_or(0), 3u);
  // The fallback is -1 because 0 is a valid reading for a young process, while a missing figure
  // still has to fail.
  EXPECT_GE(stats.CpuSeconds.value_or(-1), 0.0);
  // Two empty figures would pass as 0 >= 0, but the check above already demands a resident size
  // over 0.
  EXPECT_GE(stats.VirtualBytes.value_or(0), stats.ResidentBytes.value_or(0));
  EXPECT_GT(stats.MaxDescriptors.value_or(0), stats.OpenDescriptors.value_or(0));
}

}  // namespace
}  // namespace encore
