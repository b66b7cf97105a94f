// The few system calls of the serving path, in one place: recv, send, write
// and the wait for events. They go through the C library's own calls, which
// every architecture has: arm64 and riscv64 have no epoll_wait system call
// at all (the library makes it an epoll_pwait), and the numbers of the others
// differ from one architecture to the next. Calling the kernel directly saved
// the library's cancellation bookkeeping, a few percent of one call, which is
// not worth a build that works on one architecture only.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace encore {

inline ssize_t plainRecv(int fd, void* buffer, size_t size, int flags) { return ::recv(fd, buffer, size, flags); }

inline ssize_t plainSend(int fd, const void* bytes, size_t size, int flags) { return ::send(fd, bytes, size, flags); }

inline ssize_t plainWrite(int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); }

inline int plainEpollWait(int epollFd, epoll_event* events, int most, int timeout) {
  return ::epoll_wait(epollFd, events, most, timeout);
}

}  // namespace encore
