// One accepted connection as its event loop sees it. While no request runs,
// the loop reads the socket itself (with the round's other readable
// connections, where it can) and feeds the bytes to the connection's
// head parser: a waiting connection, even one holding half a head, costs its
// descriptor, this struct and the bytes it sent. Once a whole head has
// arrived, a task serves the buffered requests one after another; a read or
// write that would block suspends only that task. When the task has served
// what was buffered it ends, and the connection waits in the loop again; the
// last reply it wrote goes out at the end of the loop's round, together with
// the other connections' replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "server/http/request_handler.h"
#include "server/listener/connection.h"
#include "server/listener/connection_lifetime.h"
#include "server/listener/event_loop.h"
#include "server/listener/loop_stream.h"
#include "server/listener/read_batch.h"
#include "server/listener/send_batch.h"

namespace encore {

class LoopConnection;

// The connections of one loop, so that a drain reaches them all. Not
// thread-safe: one per loop, used on its thread.
class LoopConnections {
 public:
  // `openCount`, when given, is how many connections this loop has open,
  // so that other loops can see how busy it is: whoever accepts a
  // connection for this loop counts it in, and the list counts it out when
  // it closes.
  // With `counted`, the connections also show in the service counters.
  explicit LoopConnections(std::atomic<unsigned>* openCount = nullptr, bool counted = false)
      : openCount_(openCount), counted_(counted) {}

  // Closes the waiting connections at once; those serving a request close
  // after it. `drained` runs once no connection is left.
  void drain(std::function<void()> drained);
  bool draining() const { return draining_; }

 private:
  friend class LoopConnection;
  void add(LoopConnection& connection);
  void remove(LoopConnection& connection);

  LoopConnection* first_ = nullptr;  // an intrusive list: no allocation per connection
  std::atomic<unsigned>* openCount_;
  const bool counted_;
  bool draining_ = false;
  std::function<void()> drained_;
};

class LoopConnection final : public EventLoop::Watcher,
                             public SocketWaiter,
                             public BatchedSender,
                             public BatchedReader {
 public:
  // Takes ownership of the connected, non-blocking socket `fd` and starts
  // watching it. The connection deletes itself when it is over.
  static void start(int fd, std::string peer, EventLoop& loop, RequestHandler& handler, const ConnectionLimits& limits,
                    LoopConnections& connections);

  void onEvents(uint32_t events) override;
  void onTimer() override;
  bool waitFor(uint32_t events, std::optional<LoopTime> deadline) override;
  LoopTime now() const override { return loop_.now(); }
  int sendFd() const override { return fd_.get(); }
  std::string_view unsent() const override { return http_.output().pending(); }
  void onSent(ssize_t result) override;
  int readFd() const override { return fd_.get(); }
  void onRead(ssize_t result, std::string_view bytes) override;

 private:
  friend class LoopConnections;
  LoopConnection(int fd, std::string peer, EventLoop& loop, RequestHandler& handler, const ConnectionLimits& limits,
                 LoopConnections& connections);
  ~LoopConnection();

  // Closes now if no request is being served, else after the current one.
  void drain();
  // Whether the input takes more bytes while no request runs.
  bool wantsInput();
  // Adds what a read (of at most `capacity` bytes) returned to the input.
  void takeRead(ssize_t result, std::string_view bytes, size_t capacity);
  // Reads what the socket has into the connection's input, without blocking.
  void readAvailable();
  // Moves the connection on while no task runs: reads, starts a task for
  // buffered requests, or waits (with the lifetime's timer).
  void advance();
  // What follows the end of a task: false when the connection is gone.
  bool taskEnded();
  // Whether the connection waits with no request in progress, as the
  // service counters see it.
  void setIdle(bool idle);
  void resumeTask();
  static void runTask(void* self);

  UniqueFd fd_;  // closing it also takes the socket out of the epoll set
  EventLoop& loop_;
  RequestHandler& handler_;
  LoopStream stream_;
  HttpConnection http_;
  ConnectionLifetime lifetime_;
  Task* task_ = nullptr;  // the task serving requests, while one runs
  ConnectionOutcome outcome_ = ConnectionOutcome::NeedInput;
  uint32_t waitingFor_ = 0;     // the events a suspended task waits for
  bool timedOut_ = false;       // a suspended task's deadline passed
  bool mayBeReadable_ = false;  // input may be waiting in the socket
  bool sendBlocked_ = false;    // a reply waits for room in the socket
  bool draining_ = false;       // close once the current request is served
  bool idle_ = false;           // counted as idle
  LoopConnections& connections_;
  LoopConnection* previous_ = nullptr;
  LoopConnection* next_ = nullptr;
};

}  // namespace encore
