// The output streams under concurrent writers: a long text (more than a pipe
// takes in one piece) arrives whole, never with a short line inside it, and
// every short line arrives whole.
#include "common/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/stdout_capture.h"

namespace encore {
namespace {

TEST(OutputTest, LongTextsAndShortLinesNeverInterleave) {
  testing_support::StandardOutputCapture output;
  ASSERT_TRUE(output.ok());

  constexpr int kLongTexts = 20;
  constexpr int kShortLines = 2000;
  const std::string longText = std::string(200000, 'L') + "\n";
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kLongTexts; ++i) writeStandardOutput(longText);
  });
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      const std::string line = "short line from writer " + std::to_string(w) + "\n";
      for (int i = 0; i < kShortLines; ++i) writeStandardOutput(line);
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string received = output.finish();

  int longSeen = 0, shortSeen = 0;
  for (size_t at = 0; at < received.size();) {
    const size_t end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + at, end - at);
    if (line.front() == 'L') {
      EXPECT_EQ(line.size(), longText.size() - 1) << "a long text was cut";
      ++longSeen;
    } else {
      EXPECT_TRUE(line.starts_with("short line from writer ")) << line.substr(0, 40);
      ++shortSeen;
    }
    at = end + 1;
  }
  EXPECT_EQ(longSeen, kLongTexts);
  EXPECT_EQ(shortSeen, 3 * kShortLines);
}

}  // namespace
}  // namespace encore
