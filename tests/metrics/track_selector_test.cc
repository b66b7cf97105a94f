#include "metrics/track_selector.h"

#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "metrics/calibration.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::TempDir;

// Hands out scripted 64-bit draws; fails once the script is used up.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint64_t> draws = {}) : draws_(std::move(draws)) {}
  Result<void> fill(void* buffer, size_t size) override {
    ++calls_;
    if (draws_.empty() || size != sizeof(uint64_t)) return fail("random source unavailable");
    uint64_t draw = draws_.front();
    draws_.pop_front();
    std::memcpy(buffer, &draw, sizeof draw);
    return {};
  }
  int calls() const { return calls_; }

 private:
  std::deque<uint64_t> draws_;
  int calls_ = 0;
};

MetricsData calibrationUpload() {
  MetricsData metrics;
  metrics.Actions = computeMetricsBaseline();
  return metrics;
}

class TrackSelectorTest : public testing::Test {
 protected:
  std::string select(std::deque<uint64_t> draws = {}, const MetricsData& metrics = {}) {
    ScriptedRandom random(std::move(draws));
    return determineAudioResource(metrics, {scratch_.path(), &random});
  }
  // Every candidate in draw order, by drawing index 0, 1, 2, ... as needed.
  std::vector<std::string> candidates(size_t count) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(select({i}));
    return out;
  }

  TempDir scratch_;
};

TEST_F(TrackSelectorTest, MatchingUploadGetsSpecialFileWithoutLookingAtFiles) {
  ScriptedRandom random;  // would fail, and counts any use
  const std::string missing = scratch_.pathOf("nowhere");
  EXPECT_EQ(determineAudioResource(calibrationUpload(), {missing, &random}), "assets/flag.mp3");
  EXPECT_EQ(random.calls(), 0);

  scratch_.writeFile("assets/music/a.mp3");
  EXPECT_EQ(select({0}, calibrationUpload()), "assets/flag.mp3");
}

TEST_F(TrackSelectorTest, NoCandidatesGiveEmptyText) {
  EXPECT_EQ(select({0}), "");  // no assets directory at all

  scratch_.writeFile("assets/music");  // a regular file, not a directory
  EXPECT_EQ(select({0}), "");

  std::filesystem::remove(scratch_.pathOf("assets/music"));
  scratch_.writeFile("assets/music/a.MP3");
  scratch_.writeFile("assets/music/b.mp3.bak");
  scratch_.writeFile("assets/music/notes.txt");
  scratch_.writeFile("assets/music/c.Mp3");
  scratch_.writeFile("assets/music/mp3");
  EXPECT_EQ(select({0}), "");
}

TEST_F(TrackSelectorTest, CandidatesAreEveryEntryEndingInMp3InByteOrder) {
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

  EXPECT_EQ(candidates(10), (std::vector<std::string>{
                                "assets/music/.hidden.mp3", "assets/music/.mp3", "assets/music/B.mp3",
                                "assets/music/a.mp3", "assets/music/album.mp3", "assets/music/dangling.mp3",
                                "assets/music/link.mp3", "assets/music/x.mp3", "assets/music/\xC3\xA9t\xC3\xA9.mp3",
                                "assets/music/.hidden.mp3",  // index 9 of 9 candidates wraps
                            }));
}

TEST_F(TrackSelectorTest, FollowsASymlinkedMusicDirectory) {
  scratch_.writeFile("library/only.mp3");
  scratch_.makeDirectory("assets");
  scratch_.makeSymlink(scratch_.pathOf("library"), "assets/music");
  EXPECT_EQ(select({0}), "assets/music/only.mp3");
}

TEST_F(TrackSelectorTest, OneCandidateIsAlwaysChosen) {
  scratch_.writeFile("assets/music/only.mp3");
  for (uint64_t draw : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, UINT64_MAX}) {
    EXPECT_EQ(select({draw}), "assets/music/only.mp3");
  }
  EXPECT_EQ(select({}), "assets/music/only.mp3");  // without touching the failing source
}

TEST_F(TrackSelectorTest, FailingRandomSourceGivesFirstCandidate) {
  scratch_.writeFile("assets/music/b.mp3");
  scratch_.writeFile("assets/music/a.mp3");
  ScriptedRandom failing;
  EXPECT_EQ(determineAudioResource({}, {scratch_.path(), &failing}), "assets/music/a.mp3");
  EXPECT_GT(failing.calls(), 0);
}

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
  for (int i = 0; i < kDraws; ++i) ++counts[determineAudioResource({}, {scratch_.path(), nullptr})];
  ASSERT_EQ(counts.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(counts["assets/music/" + name], kDraws / 4, kSlack);
  }
}

}  // namespace
}  // namespace encore
