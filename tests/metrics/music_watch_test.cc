#include "metrics/music_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "metrics/track_selector.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::vector<std::string> sortedNames(const TrackNames& names) {
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// The candidates as a listing read afresh sees them.
std::vector<std::string> listedAfresh(const std::string& base) {
  SelectorSettings settings;
  settings.BaseDirectory = base;
  TrackLibrary library;
  std::vector<std::string> out = sortedNames(*library.candidates(settings).value());
  return out;
}

// A library with the watch on, counting how often it opens the directory.
class WatchedLibrary {
 public:
  explicit WatchedLibrary(const std::string& base, StatFsCall statFs = nullptr) {
    settings_.BaseDirectory = base;
    settings_.Watch = true;
    settings_.StatFs = std::move(statFs);
    settings_.OpenDirectory = [this](const char* path) {
      ++opens_;
      return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
  }
  std::vector<std::string> candidates() { return sortedNames(*library_.candidates(settings_).value()); }
  int opens() const { return opens_; }

 private:
  SelectorSettings settings_;
  TrackLibrary library_;
  int opens_ = 0;
};

TEST(MusicWatchTest, KeepsTheListingUntilACandidateMayHaveChanged) {
  TempDir scratch;
  scratch.writeFile("assets/music/a.mp3");
  WatchedLibrary watched(scratch.path());
  const std::vector<std::string> justA = {"a.mp3"};

  EXPECT_EQ(watched.candidates(), justA);
  EXPECT_EQ(watched.candidates(), justA);
  EXPECT_EQ(watched.opens(), 1);

  // Nothing a candidate depends on: another kind of name, a track's mode or
  // content.
  scratch.writeFile("assets/music/notes.txt");
  ::chmod(scratch.pathOf("assets/music/a.mp3").c_str(), 0600);
  std::ofstream(scratch.pathOf("assets/music/a.mp3"), std::ios::app) << "more";
  scratch.writeFile("assets/elsewhere.mp3");
  EXPECT_EQ(watched.candidates(), justA);
  EXPECT_EQ(watched.opens(), 1);

  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> after;
    int reads = 1;
  } kChanges[] = {
      {"added", [&] { scratch.writeFile("assets/music/b.mp3"); }, {"a.mp3", "b.mp3"}},
      {"renamed",
       [&] { fs::rename(scratch.pathOf("assets/music/b.mp3"), scratch.pathOf("assets/music/c.mp3")); },
       {"a.mp3", "c.mp3"}},
      {"renamed away from the pattern",
       [&] { fs::rename(scratch.pathOf("assets/music/c.mp3"), scratch.pathOf("assets/music/c.mp3.bak")); },
       {"a.mp3"}},
      {"a directory made", [&] { scratch.makeDirectory("assets/music/album.mp3"); }, {"a.mp3", "album.mp3"}},
      {"removed", [&] { fs::remove(scratch.pathOf("assets/music/a.mp3")); }, {"album.mp3"}},
      {"music directory replaced",
       [&] {
         scratch.writeFile("staging/new.mp3");
         fs::rename(scratch.pathOf("assets/music"), scratch.pathOf("old-music"));
         fs::rename(scratch.pathOf("staging"), scratch.pathOf("assets/music"));
       },
       {"new.mp3"}},
      {"the old one changed", [&] { scratch.writeFile("old-music/ignored.mp3"); }, {"new.mp3"}, 0},
      {"assets replaced by a link",
       [&] {
         scratch.writeFile("other/music/linked.mp3");
         fs::rename(scratch.pathOf("assets"), scratch.pathOf("old-assets"));
         scratch.makeSymlink("other", "assets");
       },
       {"linked.mp3"}},
      {"added behind the link", [&] { scratch.writeFile("other/music/more.mp3"); }, {"linked.mp3", "more.mp3"}},
      {"music directory gone", [&] { fs::remove_all(scratch.pathOf("other/music")); }, {}},
      {"and back", [&] { scratch.writeFile("other/music/back.mp3"); }, {"back.mp3"}},
  };
  int opens = watched.opens();
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(watched.candidates(), c.after);
    EXPECT_EQ(watched.candidates(), c.after);
    EXPECT_EQ(watched.opens(), opens + c.reads) << "read once for the change, then kept";
    opens = watched.opens();
  }
}

// Directory changes of every kind the watch must see, drawn at random, with
// the candidates compared to a listing read afresh after every step.
class ChangeScript {
 public:
  ChangeScript(const TempDir& scratch, uint32_t seed) : scratch_(scratch), random_(seed) {
    scratch_.makeDirectory("libs/a");
    scratch_.makeDirectory("libs/b");
    scratch_.makeDirectory("spare");
    scratch_.makeSymlink("a", "libs/current");
    scratch_.writeFile("assets/music/first.mp3");
  }

  // One change; says which, for the trace.
  std::string step() {
    switch (pick(11)) {
      case 0: return "add " + add(anyDirectory());
      case 1: return "add " + add("assets/music");
      case 2: return "remove " + removeOne(anyDirectory());
      case 3: return "rename " + renameOne(anyDirectory());
      case 4: return "move " + moveOne(anyDirectory(), anyDirectory());
      case 5: return "replace the music directory: " + replaceMusic(freshDirectory());
      case 6: {
        const char* targets[] = {"../libs/a", "../libs/b", "../libs/current"};
        const std::string target = pick(4) == 3 ? scratch_.pathOf("libs/b") : targets[pick(3)];
        return "point the music link at " + replaceMusic(link(target));
      }
      case 7: {
        const std::string target = pick(2) == 0 ? "a" : "b";
        replaceWith("libs/current", link(target));
        return "re-point libs/current at " + target;
      }
      case 8: {
        const std::string dir = pick(2) == 0 ? "libs/a" : "libs/b";
        return "replace " + dir + " with " + replaceWith(dir, freshDirectory());
      }
      case 9: {
        switch (pick(4)) {
          case 0: {
            std::error_code error;
            fs::remove_all(scratch_.pathOf("assets"), error);
            return "remove assets";
          }
          case 1: return "make the music directory a file: " + replaceMusic(freshFile());
          case 2: {
            const std::string made = freshDirectory();
            scratch_.makeDirectory(made + "/music");
            add(made + "/music");
            return "replace assets with " + replaceWith("assets", made);
          }
          default: return "remove the music directory: " + replaceMusic("");
        }
      }
      default: {
        const std::string dir = anyDirectory();
        if (!isDirectory(dir)) return "nothing";
        const bool shut = pick(2) == 0;
        ::chmod(scratch_.pathOf(dir).c_str(), shut ? 0 : 0755);
        return std::string(shut ? "shut " : "open ") + dir;
      }
    }
  }

 private:
  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
  bool isDirectory(const std::string& relative) {
    std::error_code error;
    return fs::is_directory(scratch_.pathOf(relative), error);
  }
  std::string anyDirectory() {
    const char* dirs[] = {"assets/music", "libs/a", "libs/b", "spare", "assets"};
    return dirs[pick(5)];
  }
  std::string freshName() {
    const char* stems[] = {"t", "T", ".", ".h", "x", "song"};
    const char* ends[] = {".mp3", ".mp3", ".mp3", ".MP3", ".txt", ".mp3.bak"};
    return stems[pick(6)] + std::to_string(serial_++) + ends[pick(6)];
  }
  std::string add(const std::string& dir) {
    if (!isDirectory(dir)) return "nothing";
    const std::string name = dir + "/" + freshName();
    if (pick(5) == 0) {
      ::mkdir(scratch_.pathOf(name).c_str(), 0755);
    } else {
      std::ofstream(scratch_.pathOf(name)) << "ID3";
    }
    return name;
  }
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(scratch_.pathOf(dir), error)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string removeOne(const std::string& dir) {
    const auto names = entries(dir);
    if (names.empty()) return "nothing";
    const std::string name = dir + "/" + names[pick(names.size())];
    std::error_code error;
    fs::remove_all(scratch_.pathOf(name), error);
    return name;
  }
  std::string renameOne(const std::string& dir) {
    const auto names = entries(dir);
    if (names.empty()) return "nothing";
    const std::string from = dir + "/" + names[pick(names.size())];
    const std::string to = dir + "/" + freshName();
    std::error_code error;
    fs::rename(scratch_.pathOf(from), scratch_.pathOf(to), error);
    return from + " to " + to;
  }
  std::string moveOne(const std::string& from, const std::string& to) {
    const auto names = entries(from);
    if (names.empty() || !isDirectory(to)) return "nothing";
    const std::string name = names[pick(names.size())];
    std::error_code error;
    fs::rename(scratch_.pathOf(from + "/" + name), scratch_.pathOf(to + "/" + name), error);
    return name + " from " + from + " to " + to;
  }
  std::string freshDirectory() {
    const std::string dir = "made" + std::to_string(serial_++);
    scratch_.makeDirectory(dir);
    for (size_t i = pick(4); i > 0; --i) add(dir);
    return dir;
  }
  std::string freshFile() {
    const std::string file = "file" + std::to_string(serial_++);
    scratch_.writeFile(file, "ID3");
    return file;
  }
  std::string link(const std::string& target) {
    const std::string made = "link" + std::to_string(serial_++);
    scratch_.makeSymlink(target, made);
    return made;
  }
  // Puts `made` (a top-level entry; "" for none) where `place` was, in one
  // rename where the kinds allow it, the old entry set aside.
  std::string replaceWith(const std::string& place, const std::string& made) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(scratch_.pathOf(place), error))) {
      fs::rename(scratch_.pathOf(place), scratch_.pathOf("gone" + std::to_string(serial_++)), error);
    }
    if (!made.empty()) {
      fs::create_directories(fs::path(scratch_.pathOf(place)).parent_path(), error);
      fs::rename(scratch_.pathOf(made), scratch_.pathOf(place), error);
    }
    return made.empty() ? "nothing" : made;
  }
  std::string replaceMusic(const std::string& made) {
    // "assets" may be a directory that another step replaced or removed.
    return replaceWith("assets/music", made);
  }

  const TempDir& scratch_;
  std::mt19937 random_;
  int serial_ = 0;
};

TEST(MusicWatchTest, GivesTheCandidatesOfAFreshListingThroughRandomChanges) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 steps(seed);
  for (int round = 0; round < 4; ++round) {
    TempDir scratch;
    ChangeScript script(scratch, static_cast<uint32_t>(steps()));
    WatchedLibrary watched(scratch.path());
    int uploads = 0;
    std::string history;
    for (int i = 0; i < 250; ++i) {
      for (size_t changes = steps() % 3; changes > 0; --changes) history += script.step() + "\n";
      for (size_t calls = 1 + steps() % 3; calls > 0; --calls) {
        ++uploads;
        ASSERT_EQ(watched.candidates(), listedAfresh(scratch.path())) << "round " << round << ", after:\n" << history;
      }
    }
    EXPECT_LT(watched.opens(), uploads) << "the listing was kept between some of them";
  }
}

TEST(MusicWatchTest, LostEventsMeanTheListingIsReadAgain) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  if (!(limitFile >> limit) || limit > 100'000) GTEST_SKIP() << "no inotify queue limit to overrun";
  TempDir scratch;
  scratch.writeFile("assets/music/a.mp3");
  WatchedLibrary watched(scratch.path());
  EXPECT_EQ(watched.candidates(), std::vector<std::string>{"a.mp3"});

  // Names the watch passes over, until the queue overflows; then a change
  // whose events are lost.
  for (size_t i = 0; i <= limit; ++i) {
    const UniqueFd made(
        ::open(scratch.pathOf("assets/music/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(made);
  }
  fs::rename(scratch.pathOf("assets/music"), scratch.pathOf("old"));
  scratch.writeFile("assets/music/b.mp3");
  EXPECT_EQ(watched.candidates(), std::vector<std::string>{"b.mp3"});
}

// Answers as statfs does, but with `type` for the paths that end in `suffix`.
StatFsCall typeFor(std::string suffix, int64_t type) {
  return [suffix = std::move(suffix), type](const char* path, struct statfs* out) {
    if (::statfs(path, out) != 0) return -1;
    if (std::string_view(path).ends_with(suffix)) out->f_type = type;
    return 0;
  };
}

TEST(MusicWatchTest, RefusesADirectoryOnTheWayOnANetworkOrUserSpaceFileSystem) {
  TempDir scratch;
  scratch.writeFile("library/one.mp3");
  scratch.makeDirectory("assets");
  scratch.makeSymlink(scratch.pathOf("library"), "assets/music");
  const struct {
    std::string suffix;
    int64_t type;
    std::string error;  // "" when it is watched
  } kCases[] = {
      {"/library", 0x6969, scratch.pathOf("library") + " is on NFS"},
      {"/assets", 0xFF534D42, scratch.pathOf("assets") + " is on CIFS"},
      {scratch.path(), 0x65735546, scratch.path() + " is on FUSE"},
      {"/library", 0x00C36400, scratch.pathOf("library") + " is on Ceph"},
      {"/library", 0xEF53, ""},      // ext4
      {"/library", 0x01021994, ""},  // tmpfs
      {"/library", 0x794C7630, ""},  // overlayfs: its changes pass through this kernel
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto checked = checkMusicWatch(scratch.path(), typeFor(c.suffix, c.type));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message, "ENCORE_MUSIC_WATCH=on cannot watch assets/music: " + c.error +
                                           ", where another machine can change it unseen");
  }
}

TEST(MusicWatchTest, AWatchThatCannotStandListsAfreshEveryTime) {
  TempDir scratch;
  scratch.writeFile("assets/music/a.mp3");
  WatchedLibrary watched(scratch.path(), typeFor("/music", 0x6969));
  EXPECT_EQ(watched.candidates(), std::vector<std::string>{"a.mp3"});
  EXPECT_EQ(watched.candidates(), std::vector<std::string>{"a.mp3"});
  EXPECT_EQ(watched.opens(), 2);
}

TEST(MusicWatchTest, ReadsTheSetting) {
  const struct {
    const char* value;
    bool on;
  } kValues[] = {{nullptr, false}, {"", false}, {"off", false}, {"on", true}};
  for (const auto& c : kValues) {
    EXPECT_EQ(readMusicWatch([&](const char*) { return c.value; }).value(), c.on);
  }
  for (const char* value : {"ON", "yes", "1", "on "}) {
    auto read = readMusicWatch([&](const char*) { return value; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message, std::string("invalid ENCORE_MUSIC_WATCH \"") + value + "\": want on or off");
  }
}

}  // namespace
}  // namespace encore
