// Process figures from a /proc tree of the test's own making.
#include "admin/process_stats.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace encore {
namespace {

TEST(ProcessStatsTest, ReadsStartTimeMemoryAndDescriptors) {
  testing_support::TempDir proc;
  proc.writeFile("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  // The command may hold spaces and parentheses; field 22 is 250 ticks.
  proc.writeFile("self/stat", "42 (en core) x) S 1 42 42 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 3 0 250 1000 77\n");
  proc.writeFile("self/statm", "1000 300 50 10 0 200 0\n");
  for (const char* fd : {"0", "1", "2", "7"}) proc.writeFile(std::string("self/fd/") + fd, "");

  ProcessStats stats = readProcessStats({.ProcRoot = proc.path(), .TicksPerSecond = 100, .PageSize = 4096});
  ASSERT_TRUE(stats.StartTimeSeconds);
  EXPECT_DOUBLE_EQ(*stats.StartTimeSeconds, 1700000002.5);
  EXPECT_EQ(stats.ResidentBytes, 300u * 4096);
  EXPECT_EQ(stats.OpenDescriptors, 4u);
}

TEST(ProcessStatsTest, WhatCannotBeReadStaysEmpty) {
  testing_support::TempDir proc;
  proc.writeFile("self/stat", "42 (encore) S\n");  // too short, and no /proc/stat
  ProcessStats stats = readProcessStats({.ProcRoot = proc.path()});
  EXPECT_FALSE(stats.StartTimeSeconds);
  EXPECT_FALSE(stats.ResidentBytes);
  EXPECT_FALSE(stats.OpenDescriptors);
}

TEST(ProcessStatsTest, TheRealProcessHasFigures) {
  ProcessStats stats = readProcessStats();
  EXPECT_TRUE(stats.StartTimeSeconds);
  EXPECT_GT(stats.ResidentBytes.value_or(0), 0u);
  EXPECT_GE(stats.OpenDescriptors.value_or(0), 3u);
}

}  // namespace
}  // namespace encore
