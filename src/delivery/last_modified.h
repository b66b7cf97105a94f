// File modification times and the Last-Modified header. A time counts as
// unset when it is the zero time (the first instant of year 1, UTC) or the
// Unix epoch: file systems and archives report those when they know no real
// time, so such a file gets no Last-Modified and its date conditions are
// ignored.
#pragma once

#include <cstdint>

#include "server/pipeline/reply_writer.h"

namespace encore {

// A point in time as stat(2) reports it: whole seconds since the Unix epoch,
// rounded down, and the nanoseconds past that second (0 to 999999999).
struct FileTime {
  int64_t Seconds = 0;
  int64_t Nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// 0001-01-01 00:00:00 UTC in seconds since the Unix epoch.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;
inline constexpr FileTime kZeroTime{kZeroTimeSeconds, 0};

bool isUnsetTime(FileTime time);

// Sets "Last-Modified" to `time` in UTC as an IMF-fixdate, dropping the
// fraction of the second; leaves the headers alone for an unset time.
void setLastModifiedHeader(ReplyWriter& reply, FileTime time);

}  // namespace encore
