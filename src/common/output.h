// The process's two output streams. Every log line or report is handed over
// whole in one call, so that lines written by concurrent requests never
// interleave (short lines, which the kernel writes in one piece, only keep
// out of the way of long texts; see output.cc). Write failures are ignored:
// losing a log line must never disturb a request.
#pragma once

#include <string_view>

namespace encore {

void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);

// Writes all of `text` to `fd`, in as many writes as it takes; a failed
// write drops the rest. Keeping concurrent writers apart is the caller's
// part (see ShortOutputLines).
void writeWholeText(int fd, std::string_view text);

// An event loop that gathers its system calls into batches (with io_uring)
// may take over its requests' short standard-output lines: each is still
// one write of its own, made with the loop's next batch (before the
// replies of that batch). Lines longer than PIPE_BUF are always written at
// once.
class LineBatcher {
 public:
  // `line` is copied; it is written whole, in the order of the calls.
  virtual void writeLineLater(std::string_view line) = 0;
  // Writes the lines still waiting, now: a long text that the thread
  // writes at once must not overtake them.
  virtual void writeWaitingLinesNow() = 0;

 protected:
  ~LineBatcher() = default;
};

// Writes `text` to standard output with `lines`' next batch when it is a
// short line and `lines` is given, else at once (after the lines `lines`
// still holds, so that it overtakes none of them).
void writeStandardOutput(std::string_view text, LineBatcher* lines);

// Held by a batcher while it writes short standard-output lines, so that
// they keep out of the way of a long text as a short line written at once
// does (see output.cc).
class ShortOutputLines {
 public:
  ShortOutputLines();
  ~ShortOutputLines();
  ShortOutputLines(const ShortOutputLines&) = delete;
  ShortOutputLines& operator=(const ShortOutputLines&) = delete;
};

}  // namespace encore
