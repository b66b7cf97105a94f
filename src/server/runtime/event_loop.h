// One event loop: an epoll set, the timers of its connections and the tasks
// that serve their requests, all on one thread. The listener runs one loop
// per usable CPU; loops share nothing but the listening socket, so a slow client
// costs a descriptor in epoll and a small struct, never a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <sys/epoll.h>

#include "common/result.h"
#include "common/unique_fd.h"
#include "server/runtime/loop_context.h"
#include "server/runtime/task.h"

namespace encore {

using LoopClock = std::chrono::steady_clock;
using LoopTime = LoopClock::time_point;

// ENCORE_POLL_MICROSECONDS from `lookup`: a whole number from 0 to 1000
// (unset or empty: 0), how long a loop polls before it sleeps (see
// EventLoop::Options::PollBeforeSleep).
Result<LoopClock::duration> readPollBeforeSleep(const std::function<const char*(const char*)>& lookup);

// How one event loop works (see EventLoop).
struct EventLoopOptions {
  // Lets the round's reads and sends go through io_uring where the kernel
  // has it, for submissions of at least SmallestRingBatch operations.
  bool UseRing = true;
  size_t SmallestRingBatch = 2;
  // How long the loop polls for its next events before it sleeps, when
  // the last ones came sooner than that after it went to sleep: the next
  // request then finds the loop awake, and neither the loop nor the
  // client whose send would wake it pays for the wake-up. Zero: the loop
  // sleeps at once, always.
  LoopClock::duration PollBeforeSleep = LoopClock::duration::zero();
  // The clock the polling is timed by: real time, whatever clock the
  // loop's timers run on, as it is about how long the thread spins and an
  // injected loop clock may stand still. Tests inject their own.
  std::function<LoopTime()> SpinClock = [] { return LoopClock::now(); };
  // Whether the waits that polling spared show in the service counters.
  bool Counted = false;
  // The wall clock read with the loop's clock at the start of each round
  // (see RoundClock). Tests inject their own.
  std::function<std::chrono::system_clock::time_point()> WallClock = [] { return std::chrono::system_clock::now(); };
};

class EventLoop {
 public:
  // Something the loop wakes: a connection, or the listening socket.
  class Watcher {
   public:
    // Called with the epoll events of the watched descriptor.
    virtual void onEvents(uint32_t events) = 0;
    // Called when this watcher's timer has expired.
    virtual void onTimer() {}
    // Called for a watcher that asked for callSoon.
    virtual void onSoon() {}

   protected:
    virtual ~Watcher() = default;

   private:
    friend class EventLoop;
    std::multimap<LoopTime, Watcher*>::iterator timer_;
    bool timerArmed_ = false;
    bool soon_ = false;  // in the loop's queue for onSoon
  };

  using Options = EventLoopOptions;

  // `now` is the loop's clock; tests inject their own.
  explicit EventLoop(
      std::function<LoopTime()> now = [] { return LoopClock::now(); }, Options options = {});
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Result<void> open();
  // Watches `fd` for `events` (epoll flags) on behalf of `watcher`.
  Result<void> watch(int fd, uint32_t events, Watcher& watcher);
  void unwatch(int fd);
  // For a watcher that goes away while the loop dispatches a round of
  // events (a drain closes every waiting connection from one event): its
  // events still due in this round are dropped, not delivered to freed
  // memory, and so is its place in the queue of callSoon.
  void forget(Watcher& watcher);

  // For work that a watcher cuts into pieces, so that the loop serves the
  // others between them: onSoon() is called in a coming round, after that
  // round's events have been dispatched and its replies sent, and the
  // wait for those events does not sleep. Each round calls one watcher of
  // the queue, the first that asked; one that asks again from its own
  // onSoon keeps its place at the front. Work queued this way is so done
  // one watcher at a time, each piece a round, in the order asked: what a
  // piece of work holds while it is part done is held by one at a time.
  // Asking again while queued changes nothing.
  void callSoon(Watcher& watcher);

  // One timer per watcher: setting it again moves it.
  void setTimer(Watcher& watcher, LoopTime deadline);
  void cancelTimer(Watcher& watcher);

  LoopTime now() const { return now_(); }
  // The loop's clock as read when the current round's wait ended, for
  // deadlines that are seconds long and are set several times a request:
  // one read a round instead of several a request. Outside run() it is now().
  LoopTime roundTime() const { return running_ ? context_.clock().monotonic() : now_(); }
  TaskRunner& tasks() { return tasks_; }
  // What the loop owns and lends to the sessions it serves.
  LoopContext& context() { return context_; }
  // Replies waiting for the end of the round, when they all go out together.
  SendBatch& sends() { return context_.sends(); }
  // Connections waiting to read with the round's other readable ones.
  ReadBatch& reads() { return context_.reads(); }

  // Waits for events and timers and dispatches them, reads for the
  // connections that asked to read with the round, then sends the replies
  // that the round produced, until stop().
  void run();
  // Ends run() after the current round; call from the loop's own thread.
  void stop() { running_ = false; }
  // Runs `then` once the current round has made everything it queued
  // (replies, closes, log lines); call from the loop's own thread.
  void afterRound(std::function<void()> then) { afterRound_.push_back(std::move(then)); }
  // Called at the end of every round with the moment its wait for events
  // returned and the moment its work was done; it may end watchers.
  void onRoundEnd(std::function<void(LoopTime woke, LoopTime done)> observer) { roundObserver_ = std::move(observer); }

 private:
  void fireTimers();
  // epoll_wait, polled for a moment first when events have been coming
  // close together.
  int wait(epoll_event* events, int most, int timeout);

  std::function<LoopTime()> now_;
  const std::function<std::chrono::system_clock::time_point()> wallClock_;
  // Before the tasks: a file that a task's request holds closes with the
  // context's ring when the tasks go.
  LoopContext context_;
  epoll_event* round_ = nullptr;  // the events of the round being dispatched
  int roundNext_ = 0;
  int roundEnd_ = 0;
  UniqueFd epoll_;
  bool running_ = false;
  const LoopClock::duration pollBeforeSleep_;
  const std::function<LoopTime()> spinClock_;
  const bool counted_;
  bool pollFirst_ = false;
  std::multimap<LoopTime, Watcher*> timers_;
  std::deque<Watcher*> soon_;
  Watcher* inSoon_ = nullptr;  // the watcher whose onSoon runs
  TaskRunner tasks_;
  std::vector<std::function<void()>> afterRound_;
  std::function<void(LoopTime, LoopTime)> roundObserver_;
};

}  // namespace encore
