// Running a piece of a unit test in a forked child, for conditions that are
// the whole process's, such as a full descriptor table: the child takes
// them on, and the test runner keeps its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace encore::testing_support {

// Runs `body` in a forked child and returns what it returned (0 to 255), or
// -1 when the child could not be started or did not exit by itself. The
// child ends with _exit, so nothing of the parent's runs again there.
inline int exitStatusInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Lowers the calling process's descriptor limit to 0: every further open,
// dup or socket fails with EMFILE, as when the table is full, while the
// descriptors already held stay usable. False when the limit cannot be set.
inline bool leaveNoFreeDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = 0;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace encore::testing_support
