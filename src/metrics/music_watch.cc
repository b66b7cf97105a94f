#include "metrics/music_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

namespace encore {
namespace {

// Entry changes in a directory on the way: a name made, removed or renamed
// in or out, or its permissions changed; and the directory's own removal,
// rename or change of permissions.
constexpr uint32_t kStepEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The music directory: the same, all names counting (an IN_ATTRIB of an
// entry is its own affair: a candidate is a name, whatever its mode).
constexpr uint32_t kMusicEvents = kStepEvents;

// As the kernel's own limit on links followed while resolving one path.
constexpr int kMostLinks = 40;

std::string join(const std::string& directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (directory == "/") return "/" + std::string(name);
  return directory + "/" + std::string(name);
}

Unexpected systemFailure(std::string_view what, const std::string& path, int code) {
  return fail(std::string(what) + " " + path + ": " + std::strerror(code), code);
}

}  // namespace

const char* remoteFileSystemName(int64_t type) {
  // statfs's f_type carries the file system's 32-bit magic number.
  switch (static_cast<uint32_t>(type)) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x65735546: return "FUSE";
    case 0x00C36400: return "Ceph";
    case 0x5346414F:
    case 0x6B414653: return "AFS";
    case 0x73757245: return "Coda";
    case 0x01021997: return "9P";
    case 0x564C: return "NCP";
    case 0x7461636F: return "OCFS2";
    case 0x01161970: return "GFS2";
    case 0x0BD00BD0: return "Lustre";
    case 0x47504653: return "GPFS";
    case 0x13661366: return "OrangeFS";
    case 0x19830326: return "BeeGFS";
    default: return nullptr;
  }
}

MusicWatch::MusicWatch(std::string baseDirectory, StatFsCall statFs)
    : base_(std::move(baseDirectory)), statFs_(std::move(statFs)) {}

Result<void> MusicWatch::watchDirectory(const std::string& path, const std::string& name) {
  struct statfs where {};
  const int looked = statFs_ ? statFs_(path.c_str(), &where) : ::statfs(path.c_str(), &where);
  if (looked != 0) return systemFailure("statfs", path, errno);
  if (const char* remote = remoteFileSystemName(static_cast<int64_t>(where.f_type))) {
    const std::string shown = path == "." ? "the working directory" : path;
    return fail(shown + " is on " + remote + ", where another machine can change it unseen");
  }
  // IN_MASK_ADD: one directory may be on the way twice (a link back into
  // it), and each use keeps its events.
  const int descriptor = ::inotify_add_watch(inotify_.get(), path.c_str(),
                                             (name.empty() ? kMusicEvents : kStepEvents) | IN_ONLYDIR | IN_MASK_ADD);
  if (descriptor < 0) return systemFailure("inotify_add_watch", path, errno);
  if (name.empty()) {
    music_ = descriptor;
  } else {
    steps_.push_back({descriptor, name});
  }
  return {};
}

Result<void> MusicWatch::arm() {
  steps_.clear();
  music_ = -1;
  // A fresh instance drops the old watches and whatever they still queued.
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return fail(std::string("inotify_init1: ") + std::strerror(errno), errno);
  auto disarm = [this](Unexpected failure) {
    inotify_.reset();
    steps_.clear();
    music_ = -1;
    return failure;
  };

  std::string directory = base_.empty() ? "." : base_;
  std::deque<std::string> rest = {"assets", "music"};
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;  // "a//b", "./b"
    if (auto watched = watchDirectory(directory, name); !watched) return disarm(fail(watched.error()));
    if (name == "..") {
      directory = join(directory, "..");
      continue;
    }
    const std::string path = join(directory, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      const int code = errno;
      // Not there, or not to be looked into: the listing finds none, and
      // the watch on `directory` hears of the name's coming or its
      // permissions' change.
      if (code == ENOENT || code == ENOTDIR || code == EACCES) return {};
      return disarm(systemFailure("lstat", path, code));
    }
    if (S_ISLNK(info.st_mode)) {
      // The listing fails with ELOOP past this many, whatever the watch says.
      if (++links > kMostLinks) return {};
      std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      if (length < 0) return disarm(systemFailure("readlink", path, errno));
      // Re-pointed between the lstat and the readlink: the watch on
      // `directory` has heard of it; a longer target than lstat said is
      // cut, and the next look arms again.
      target.resize(static_cast<size_t>(length));
      if (target.starts_with('/')) directory = "/";
      std::deque<std::string> parts;
      for (size_t start = 0; start <= target.size();) {
        const size_t end = std::min(target.find('/', start), target.size());
        parts.push_back(target.substr(start, end - start));
        start = end + 1;
      }
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return {};  // the listing finds a non-directory: no candidates
    directory = path;
  }
  if (auto watched = watchDirectory(directory, ""); !watched) return disarm(fail(watched.error()));
  return {};
}

MusicWatch::Change MusicWatch::poll() {
  if (!inotify_) return Change::Path;
  Change change = Change::None;
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), events_, sizeof events_);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return change;
    if (length <= 0) return Change::Path;  // cannot tell: take it for a change
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events_ + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Lost events, or a watch that went with its directory (IN_IGNORED).
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) return Change::Path;
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      if (event->wd == music_) {
        if (name.empty()) return Change::Path;  // the directory itself: removed, moved, its mode changed
        if ((event->mask & ~IN_ISDIR) != IN_ATTRIB && name.ends_with(".mp3")) change = Change::Entries;
      }
      for (const Step& step : steps_) {
        if (step.Descriptor == event->wd && (name.empty() || name == step.Name)) return Change::Path;
      }
    }
  }
}

Result<bool> readMusicWatch(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_MUSIC_WATCH");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "off") return false;
  if (std::string_view(value) == "on") return true;
  return fail(std::string("invalid ENCORE_MUSIC_WATCH \"") + value + "\": want on or off");
}

Result<void> checkMusicWatch(const std::string& baseDirectory, const StatFsCall& statFs) {
  MusicWatch watch(baseDirectory, statFs);
  if (auto armed = watch.arm(); !armed) {
    return fail("ENCORE_MUSIC_WATCH=on cannot watch " + std::string(kMusicDirectory) + ": " + armed.error().Message,
                armed.error().SystemCode);
  }
  return {};
}

}  // namespace encore
