// The watch that lets a kept listing of the music directory stand in for
// one read afresh: inotify watches on every directory whose entries decide
// what "assets/music" lists, looked at without waiting before each choice.
//
// The kernel queues a change's event before the call that made the change
// returns, so a look that finds the queue empty proves that nothing that
// finished before the look changed what the watched directories hold. What
// is watched is the path as the kernel resolves it, component by component:
// the base directory for the entry "assets", "assets" for "music", and for
// a component that is a symbolic link the directory holding the link and,
// in turn, every directory on the way along its target; then the music
// directory itself, for every entry. Each watch is placed before the name
// in it is looked up, so a change between the two is queued as well.
//
// Not seen: a file system mounted over one of those directories while the
// service runs (mounts raise no inotify event), and changes made by another
// machine to a network file system, which is why arm() refuses one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "metrics/track_selector.h"

namespace encore {

class MusicWatch {
 public:
  // Watches "assets/music" under `baseDirectory` (empty: the working
  // directory), with `statFs` (empty: the system call) to tell where each
  // watched directory lives.
  MusicWatch(std::string baseDirectory, StatFsCall statFs);

  // Drops any earlier watches and places them for the path as it is now.
  // Fails when inotify refuses (out of instances or watches, a directory
  // it may not read) or a watched directory is on a network or user-space
  // file system; the watch then covers nothing.
  Result<void> arm();

  // What happened since arm(), read without waiting.
  enum class Change {
    None,     // nothing: a listing read after arm() still holds
    Entries,  // entries of the music directory itself changed: list again
    Path,     // the way to it may have changed, or events were lost: arm() again, then list
  };
  Change poll();

 private:
  Result<void> watchDirectory(const std::string& path, const std::string& name);

  std::string base_;
  StatFsCall statFs_;
  UniqueFd inotify_;
  // The directories on the way, each with the name looked up in it.
  struct Step {
    int Descriptor;
    std::string Name;
  };
  std::vector<Step> steps_;
  int music_ = -1;  // the music directory's watch, or -1 when it is not there
  alignas(8) char events_[4096];
};

// The name of the network or user-space file system `type` (statfs's
// f_type) denotes, or null for one whose changes all pass through this
// kernel.
const char* remoteFileSystemName(int64_t type);

}  // namespace encore
