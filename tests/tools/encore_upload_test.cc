// Runs the encore-upload binary as a user would and decodes what it writes.
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"

namespace encore {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun runTool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string(ENCORE_UPLOAD_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(EncoreUploadTest, CalibrationUploadMatchesAndAnythingAfterItDoesNot) {
  ToolRun calibration = runTool("--calibration");
  ASSERT_EQ(calibration.status, 0);
  auto parsed = parseMetrics(calibration.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions, computeMetricsBaseline());
  EXPECT_TRUE(evaluateMetricsQuality(*parsed));

  ToolRun withSkips = runTool("0x10:1 --calibration 4:7:9 4:0");
  ASSERT_EQ(withSkips.status, 0);
  parsed = parseMetrics(withSkips.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions.size(), 15u);
  EXPECT_EQ(parsed->Actions.front(), (ActionRecord{16, 1, 0}));
  EXPECT_TRUE(evaluateMetricsQuality(*parsed));

  ToolRun oneMore = runTool("--calibration 1:0");
  parsed = parseMetrics(oneMore.out);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(evaluateMetricsQuality(*parsed));
}

TEST(EncoreUploadTest, EncodesSessionAndActionsExactly) {
  ToolRun run = runTool("--session 0001020304050607 1:2:259");
  ASSERT_EQ(run.status, 0);
  const unsigned char want[] = {0, 1, 2, 3, 4, 5, 6, 7, 1, 0, 0, 0, 1, 0, 0, 0,
                                1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0, 0};
  EXPECT_EQ(run.out, std::string(reinterpret_cast<const char*>(want), sizeof want));

  ToolRun maximal = runTool("--session ffFFffFFffFFffFF 0xFFFFFFFF:4294967295:0xffffffff");
  ASSERT_EQ(maximal.status, 0);
  auto parsed = parseMetrics(maximal.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions, (std::vector<ActionRecord>{{UINT32_MAX, UINT32_MAX, UINT32_MAX}}));

  ToolRun headerOnly = runTool("--session 0000000000000000");
  EXPECT_EQ(headerOnly.out, std::string(16, '\0'));
}

TEST(EncoreUploadTest, BadArgumentsAreUsageErrors) {
  for (const char* arguments : {"", "1", "1:", ":1", "1:x", "1:2:3:4", "-1:2", "+1:2", "1:0x", "4294967296:0",
                                "0x100000000:0", "1:2:99999999999", "--session", "--session 0011",
                                "--session 00112233445566778", "--session 00112233445566zz", "--bogus"}) {
    SCOPED_TRACE(arguments);
    ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace encore
