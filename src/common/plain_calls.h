// The few system calls of the serving path, made without the C library's
// cancellation bookkeeping. The library's wrappers of recv, send, write and
// epoll_wait are cancellation points: each call switches the thread to
// asynchronous cancellation and back, two atomic updates of the thread's
// state, for threads this process never cancels. These make the same call
// through the plain system-call entry, with the same result and errno.
#pragma once

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace encore {

inline ssize_t plainRecv(int fd, void* buffer, size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

inline ssize_t plainSend(int fd, const void* bytes, size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}

inline ssize_t plainWrite(int fd, const void* bytes, size_t size) { return ::syscall(SYS_write, fd, bytes, size); }

inline int plainEpollWait(int epollFd, epoll_event* events, int most, int timeout) {
  return static_cast<int>(::syscall(SYS_epoll_wait, epollFd, events, most, timeout));
}

}  // namespace encore
