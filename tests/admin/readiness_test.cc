// /ready: what makes the service ready, the disk looked at once a second,
// and a drain shown at once.
#include "admin/readiness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

TEST(ReadinessTest, NeedsATrackAndTheSpecialFile) {
  testing_support::TempDir dir;
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads the local variable by reference, so the test moves time by changing `now`.
  // Each step below adds a full second, without which the kept answer would come back instead of a
  // new look at the disk.
  ReadinessCheck check({.BaseDirectory = dir.path(), .Clock = [&] { return now; }});
  // Both files are missing here, and the track is the reason reported first. The music directory
  // itself does not exist yet, which counts as having no track.
  EXPECT_EQ(check.notReadyReason(), "no track in assets/music: uploads get 404");

  dir.writeFile("assets/music/a.mp3", "ID3");
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), "cannot open assets/flag.mp3: No such file or directory");

  // A directory can be opened for reading on Linux, so a successful open alone does not prove that
  // the file can be served.
  dir.makeDirectory("assets/flag.mp3");
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), "cannot open assets/flag.mp3: it is a directory");

  // The directory is empty, so std::remove can delete it and free the name for a regular file.
  std::remove((dir.path() + "/assets/flag.mp3").c_str());
  dir.writeFile("assets/flag.mp3", "ID3");
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), std::nullopt);
}

TEST(ReadinessTest, AMusicDirectoryThatCannotBeListedIsNotReadyForItsOwnReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The checks of a polymorphic object's type open a pipe of their own.
  GTEST_SKIP() << "needs every descriptor of the test process, which a sanitizer runtime also uses";
#endif
  testing_support::TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  // 0: the reason names the failure; 1: the limit could not be lowered.
  const int status = testing_support::exitStatusInChild([&] {
    ReadinessCheck check({.BaseDirectory = dir.path()});
    if (!testing_support::leaveNoFreeDescriptor()) return 1;
    return check.notReadyReason() == "open assets/music: " + std::string(std::strerror(EMFILE)) + ": uploads get 500"
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0);
}

// Accepts or opens that failed for want of descriptors since the last look
// make the service not ready, whatever the look's own opens found; once
// they stop, the next look says ready again.
TEST(ReadinessTest, DescriptorShortagesSinceTheLastLookAreNotReady) {
  testing_support::TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  auto now = std::chrono::steady_clock::time_point{};
  uint64_t shortages = 5;  // from before the first look: not news
  ReadinessCheck check(
      {.BaseDirectory = dir.path(), .Clock = [&] { return now; }, .DescriptorShortages = [&] { return shortages; }});
  EXPECT_EQ(check.notReadyReason(), std::nullopt);
  shortages = 6;
  EXPECT_EQ(check.notReadyReason(), std::nullopt);  // the answer kept for its second
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), "out of file descriptors: connections and uploads fail");
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), std::nullopt);
}

TEST(ReadinessTest, TheAnswerIsKeptForASecond) {
  testing_support::TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  auto now = std::chrono::steady_clock::time_point{};
  ReadinessCheck check({.BaseDirectory = dir.path(), .Clock = [&] { return now; }});
  EXPECT_EQ(check.notReadyReason(), std::nullopt);

  std::remove((dir.path() + "/assets/flag.mp3").c_str());
  // At 999 ms the ready answer still stands although the file is gone; one millisecond more makes
  // a full second, and the disk is looked at again.
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(check.notReadyReason(), std::nullopt);  // not looked at again yet
  now += std::chrono::milliseconds(1);
  EXPECT_NE(check.notReadyReason(), std::nullopt);
}

TEST(ReadinessTest, ADrainIsNotReadyAtOnceWhateverTheDiskSays) {
  testing_support::TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  auto now = std::chrono::steady_clock::time_point{};
  bool draining = false;
  ReadinessCheck check(
      {.BaseDirectory = dir.path(), .Clock = [&] { return now; }, .Draining = [&] { return draining; }});
  EXPECT_EQ(check.notReadyReason(), std::nullopt);

  // Within the second the ready answer is kept for.
  draining = true;
  EXPECT_EQ(check.notReadyReason(), "draining");
  // Ahead of what the disk says.
  std::remove((dir.path() + "/assets/flag.mp3").c_str());
  // The kept answer has now run out and the file is missing, so the disk would give a reason of
  // its own; the drain still wins.
  now += std::chrono::seconds(1);
  EXPECT_EQ(check.notReadyReason(), "draining");
}

}  // namespace
}  // namespace encore
