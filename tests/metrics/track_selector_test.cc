#include "metrics/track_selector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "metrics/calibration.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::exitStatusInChild;
using testing_support::leaveNoFreeDescriptor;
using testing_support::TempDir;

// Hands out scripted 64-bit draws; fails once the script is used up.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint64_t> draws = {}) : draws_(std::move(draws)) {}
  Result<void> fill(void* buffer, size_t size) override {
    // Failed calls count too, so a count of 0 proves that the source was left alone.
    ++calls_;
    // Only whole 64-bit requests are served. Another size fails and leaves the script as it was.
    if (draws_.empty() || size != sizeof(uint64_t)) return fail("random source unavailable");
    uint64_t draw = draws_.front();
    draws_.pop_front();
    // The bytes go out in host order, so a caller that reads them as a uint64_t sees exactly the
    // scripted number.
    std::memcpy(buffer, &draw, sizeof draw);
    return {};
  }
  int calls() const { return calls_; }

 private:
  std::deque<uint64_t> draws_;
  int calls_ = 0;
};

// The selector takes this upload for a match, since its actions are the computed baseline itself.
MetricsData calibrationUpload() {
  MetricsData metrics;
  metrics.Actions = computeMetricsBaseline();
  return metrics;
}

class TrackSelectorTest : public testing::Test {
 protected:
  std::string select(std::deque<uint64_t> draws = {}, const MetricsData& metrics = {}) {
    ScriptedRandom random(std::move(draws));
    return determineAudioResource(metrics, {.BaseDirectory = scratch_.path(), .Random = &random}).value();
  }
  // What draws of index 0, 1, 2, ... count - 1 select, in byte order.
  std::vector<std::string> drawnByIndex(size_t count) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(select({i}));
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir scratch_;
};

// The base directory does not exist and the source has no draws, so this answer can come only from
// the content of the upload.
TEST_F(TrackSelectorTest, MatchingUploadGetsSpecialFileWithoutLookingAtFiles) {
  ScriptedRandom random;  // would fail, and counts any use
  const std::string missing = scratch_.pathOf("nowhere");
  EXPECT_EQ(determineAudioResource(calibrationUpload(), {.BaseDirectory = missing, .Random = &random}).value(),
            "assets/flag.mp3");
  EXPECT_EQ(random.calls(), 0);

  // A real candidate and a usable draw must not change the answer either.
  scratch_.writeFile("assets/music/a.mp3");
  EXPECT_EQ(select({0}, calibrationUpload()), "assets/flag.mp3");
}

TEST_F(TrackSelectorTest, NoCandidatesGiveEmptyText) {
  EXPECT_EQ(select({0}), "");  // no assets directory at all

  scratch_.writeFile("assets/music");  // a regular file, not a directory
  EXPECT_EQ(select({0}), "");

  // The regular file has to go first, because the files below need assets/music to be a directory.
  std::filesystem::remove(scratch_.pathOf("assets/music"));
  // The suffix must be exactly .mp3, in lower case, with its dot and at the very end. None of
  // these five names qualifies, so the directory counts as empty.
  scratch_.writeFile("assets/music/a.MP3");
  scratch_.writeFile("assets/music/b.mp3.bak");
  scratch_.writeFile("assets/music/notes.txt");
  scratch_.writeFile("assets/music/c.Mp3");
  scratch_.writeFile("assets/music/mp3");
  EXPECT_EQ(select({0}), "");
}

TEST_F(TrackSelectorTest, OnlyAMissingRefusedOrNonDirectoryMusicDirectoryMeansNoCandidates) {
  scratch_.writeFile("assets/music/a.mp3");  // there: only the failure can hide it
  const struct {
    int code;
    bool serverFailure;
  } kCases[] = {
      {ENOENT, false}, {ENOTDIR, false}, {EACCES, false}, {EPERM, false}, {EMFILE, true},
      {ENFILE, true},  {ENOMEM, true},   {EIO, true},     {ELOOP, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::strerror(c.code));
    std::string openedPath;
    SelectorSettings settings{.BaseDirectory = scratch_.path(), .OpenDirectory = [&](const char* path) {
                                openedPath = path;
                                // Behaves like open(2) on failure, with -1 as the result and the
                                // reason in errno.
                                errno = c.code;
                                return -1;
                              }};
    auto selected = determineAudioResource({}, settings);
    // The open is given the path joined to the base directory, while the error message below names
    // only the relative part.
    EXPECT_EQ(openedPath, scratch_.pathOf("assets/music"));
    if (c.serverFailure) {
      // A failed ASSERT leaves the whole test, so the cases after this one would not run; going on
      // would read the error of a result that has none.
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error().SystemCode, c.code);
      EXPECT_EQ(selected.error().Message, std::string("open assets/music: ") + std::strerror(c.code));
    } else {
      ASSERT_TRUE(selected) << selected.error().Message;
      EXPECT_EQ(*selected, "");
    }
  }
}

TEST_F(TrackSelectorTest, FailedReadOfTheMusicDirectoryFailsButOneRemovedWhileReadDoesNot) {
  // Left empty, because rmdir further down removes only an empty directory.
  scratch_.makeDirectory("assets/music");
  // Builds a replacement open that opens the path with the given flags and then runs one step on
  // it, so a test can choose the state of the directory before it is read.
  auto openThen = [](std::function<void(const char*)> after, int flags) {
    return [after = std::move(after), flags](const char* path) {
      const int fd = ::open(path, flags | O_DIRECTORY | O_CLOEXEC);
      after(path);
      return fd;
    };
  };

  // A descriptor that getdents64 refuses (EBADF): not an empty directory.
  auto unreadable =
      listTrackCandidates({.BaseDirectory = scratch_.path(), .OpenDirectory = openThen([](const char*) {}, O_PATH)});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().SystemCode, EBADF);
  EXPECT_EQ(unreadable.error().Message, std::string("getdents64 assets/music: ") + std::strerror(EBADF));

  // Removed between the open and the read (ENOENT): there is nothing to list.
  auto removed = listTrackCandidates(
      {.BaseDirectory = scratch_.path(), .OpenDirectory = openThen([](const char* path) { ::rmdir(path); }, O_RDONLY)});
  ASSERT_TRUE(removed) << removed.error().Message;
  EXPECT_TRUE(removed->empty());
}

TEST_F(TrackSelectorTest, InterruptedOpenIsTriedAgain) {
  scratch_.writeFile("assets/music/a.mp3");
  int calls = 0;
  SelectorSettings settings{.BaseDirectory = scratch_.path(), .OpenDirectory = [&](const char* path) {
                              // The first call becomes number 1 and is interrupted; the second
                              // reaches the real open.
                              if (++calls == 1) {
                                errno = EINTR;
                                return -1;
                              }
                              return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                            }};
  EXPECT_EQ(listTrackCandidates(settings).value(), std::vector<std::string>{"assets/music/a.mp3"});
  // Two calls mean one retry, and none after the open that succeeded.
  EXPECT_EQ(calls, 2);
}

TEST_F(TrackSelectorTest, FullDescriptorTableFailsTheSelection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own while they check
  // (a pipe to probe memory, say), and this test leaves the process none;
  // the release suite covers it.
  GTEST_SKIP() << "leaves no descriptor, which a sanitizer runtime also needs";
#endif
  // Written by the parent beforehand, since the child will have no descriptor left to create a
  // file with.
  scratch_.writeFile("assets/music/a.mp3");
  // 0: failed as expected; 1: the limit could not be lowered; 2: selected
  // something; 3: failed otherwise.
  const int status = exitStatusInChild([&] {
    if (!leaveNoFreeDescriptor()) return 1;
    ScriptedRandom random({0});
    // OpenDirectory is not set, so the EMFILE comes from the system's own open and not from a
    // scripted one.
    auto selected = determineAudioResource({}, {.BaseDirectory = scratch_.path(), .Random = &random});
    if (selected) return 2;
    return selected.error().SystemCode == EMFILE &&
                   selected.error().Message == std::string("open assets/music: ") + std::strerror(EMFILE)
               ? 0
               : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrackSelectorTest, CandidatesAreEveryEntryEndingInMp3) {
  scratch_.writeFile("assets/music/x.mp3");
  scratch_.writeFile("assets/music/.mp3");
  scratch_.writeFile("assets/music/.hidden.mp3");
  scratch_.writeFile("assets/music/B.mp3");
  scratch_.writeFile("assets/music/a.mp3");
  scratch_.writeFile("assets/music/\xC3\xA9t\xC3\xA9.mp3");  // non-ASCII sorts after ASCII
  scratch_.makeDirectory("assets/music/album.mp3");
  scratch_.writeFile("elsewhere/real.bin");
  scratch_.makeSymlink(scratch_.pathOf("elsewhere/real.bin"), "assets/music/link.mp3");
  scratch_.makeSymlink("missing-target", "assets/music/dangling.mp3");
  scratch_.writeFile("assets/music/skip.txt");

  // The nine indexes select the nine candidates, each once.
  const std::vector<std::string> expected = {
      "assets/music/.hidden.mp3", "assets/music/.mp3",      "assets/music/B.mp3",
      "assets/music/a.mp3",       "assets/music/album.mp3", "assets/music/dangling.mp3",
      "assets/music/link.mp3",    "assets/music/x.mp3",     "assets/music/\xC3\xA9t\xC3\xA9.mp3",
  };
  EXPECT_EQ(drawnByIndex(9), expected);
  EXPECT_EQ(select({9}), select({0}));  // index 9 of 9 candidates wraps
  std::vector<std::string> listed = listTrackCandidates({.BaseDirectory = scratch_.path()}).value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(TrackSelectorTest, EveryIndexSelectsADifferentCandidate) {
  // Enough names that the directory's order is its own (a hash order on
  // ext4, newest first on tmpfs) and not the order they were made in.
  constexpr int kTracks = 300;
  std::vector<std::string> expected;
  for (int i = 0; i < kTracks; ++i) {
    const std::string name = "track" + std::to_string(i * 7919 % 1000) + ".mp3";
    scratch_.writeFile("assets/music/" + name);
    scratch_.writeFile("assets/music/" + name + ".txt");  // not a candidate, but listed in between
    expected.push_back("assets/music/" + name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(drawnByIndex(kTracks), expected);
}

TEST_F(TrackSelectorTest, FollowsASymlinkedMusicDirectory) {
  scratch_.writeFile("library/only.mp3");
  scratch_.makeDirectory("assets");
  scratch_.makeSymlink(scratch_.pathOf("library"), "assets/music");
  // The link is followed for listing, but the result keeps the assets/music prefix instead of
  // naming the link's target.
  EXPECT_EQ(select({0}), "assets/music/only.mp3");
}

TEST_F(TrackSelectorTest, OneCandidateIsAlwaysChosen) {
  scratch_.writeFile("assets/music/only.mp3");
  // With a single entry the result may not depend on the draw, from 0 up to the largest 64-bit
  // value.
  for (uint64_t draw : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, UINT64_MAX}) {
    EXPECT_EQ(select({draw}), "assets/music/only.mp3");
  }
  EXPECT_EQ(select({}), "assets/music/only.mp3");  // without touching the failing source
}

TEST_F(TrackSelectorTest, FailingRandomSourceGivesTheFirstCandidateInByteOrder) {
  const struct {
    std::vector<std::string> names;  // made in this order
    std::string first;
  } kCases[] = {
      {{"b.mp3", "a.mp3"}, "a.mp3"},
      {{"a.mp3", "b.mp3"}, "a.mp3"},
      // Upper case before lower case; a name before the longer ones it begins.
      {{"b.mp3", "a.mp3", "Ba.mp3", "B.mp3.mp3", "B.mp3"}, "B.mp3"},
      // Bytes compare unsigned: UTF-8 after ASCII, not before it.
      {{"\xC3\xA9t\xC3\xA9.mp3", "z.mp3", "~.mp3"}, "z.mp3"},
      // Dot-names first, and entries that are no candidates play no part.
      {{"x.mp3", ".mp3", "+notes.txt", ".hidden.mp3"}, ".hidden.mp3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    TempDir scratch;
    for (const auto& name : c.names) scratch.writeFile("assets/music/" + name);
    ScriptedRandom failing;
    EXPECT_EQ(determineAudioResource({}, {.BaseDirectory = scratch.path(), .Random = &failing}).value(),
              "assets/music/" + c.first);
    EXPECT_GT(failing.calls(), 0);
  }

  // Among many, wherever the directory puts the least.
  for (int i = 999; i >= 100; --i) scratch_.writeFile("assets/music/" + std::to_string(i) + ".mp3");
  ScriptedRandom failing;
  EXPECT_EQ(determineAudioResource({}, {.BaseDirectory = scratch_.path(), .Random = &failing}).value(),
            "assets/music/100.mp3");
}

// Draw 0 means the first name in order, so adding a.mp3 must displace b.mp3 at once, and removing
// both must give empty text. A list kept from an earlier call would fail here.
TEST_F(TrackSelectorTest, DirectoryIsListedAfreshEveryCall) {
  scratch_.writeFile("assets/music/b.mp3");
  EXPECT_EQ(select({0}), "assets/music/b.mp3");
  scratch_.writeFile("assets/music/a.mp3");
  EXPECT_EQ(select({0}), "assets/music/a.mp3");
  std::filesystem::remove(scratch_.pathOf("assets/music/a.mp3"));
  std::filesystem::remove(scratch_.pathOf("assets/music/b.mp3"));
  EXPECT_EQ(select({0}), "");
}

TEST_F(TrackSelectorTest, DrawsFromTheSystemSourceUniformly) {
  const std::vector<std::string> names = {"a.mp3", "b.mp3", "c.mp3", "d.mp3"};
  for (const auto& name : names) scratch_.writeFile("assets/music/" + name);

  // By Hoeffding's inequality, P(|count - N/4| >= t) <= 2 exp(-2 t^2 / N) per
  // candidate. With N = 20000 and t = 1000 that is 2 exp(-100) < 1e-43, so
  // the false-failure probability over the 4 candidates is below 1e-42. A
  // candidate that is never drawn, or drawn a fifth more or less often than
  // its share, fails.
  constexpr int kDraws = 20000;
  constexpr int kSlack = 1000;
  std::map<std::string, int> counts;
  // Random is left unset, which selects the system source.
  for (int i = 0; i < kDraws; ++i) ++counts[determineAudioResource({}, {.BaseDirectory = scratch_.path()}).value()];
  // Checked before the lookups below, because operator[] on the map would add a missing name with
  // a count of 0. It also catches a path that is not among the four.
  ASSERT_EQ(counts.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The expected count is 5000, so 4000 to 6000 pass.
    EXPECT_NEAR(counts["assets/music/" + name], kDraws / 4, kSlack);
  }
}

}  // namespace
}  // namespace encore
