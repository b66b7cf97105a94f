#include "server/runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/plain_calls.h"
#include "common/service_counters.h"
#include "server/runtime/socket_text.h"

namespace encore {
namespace {
// Events taken from the kernel per wait.
constexpr int kEventBatch = 256;
// Replies gathered before the round's end sends them: a large round's
// first replies would otherwise wait for all its other requests.
constexpr size_t kSendEarly = 32;
// Whether standard output takes log lines through the ring without extra
// cost: a pipe, a socket or a device, which the kernel writes at once when
// there is room. A buffered write to a regular file would be handed to a
// kernel worker thread instead, costing a thread and a wake-up per batch,
// and would land after the replies sent with it: such lines are written
// at once, as plain calls.
bool linesMayWait() {
  struct stat status {};
  return ::fstat(STDOUT_FILENO, &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

Result<LoopClock::duration> readPollBeforeSleep(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_POLL_MICROSECONDS");
  if (value == nullptr || *value == '\0') return LoopClock::duration::zero();
  const std::string_view text(value);
  unsigned microseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), microseconds);
  if (error != std::errc() || end != text.data() + text.size() || microseconds > 1000) {
    return fail(std::string("invalid ENCORE_POLL_MICROSECONDS \"") + value + "\": want a whole number from 0 to 1000");
  }
  return LoopClock::duration(std::chrono::microseconds(microseconds));
}

EventLoop::EventLoop(std::function<LoopTime()> now, Options options)
    : now_(std::move(now)),
      wallClock_(std::move(options.WallClock)),
      context_(options.UseRing, options.SmallestRingBatch),
      pollBeforeSleep_(options.PollBeforeSleep),
      spinClock_(std::move(options.SpinClock)),
      counted_(options.Counted) {}

EventLoop::~EventLoop() = default;

Result<void> EventLoop::open() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return fail(systemErrorText("epoll_create1", errno), errno);
  return {};
}

Result<void> EventLoop::watch(int fd, uint32_t events, Watcher& watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return fail(systemErrorText("epoll_ctl", errno), errno);
  return {};
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::setTimer(Watcher& watcher, LoopTime deadline) {
  if (!watcher.timerArmed_) {
    watcher.timer_ = timers_.emplace(deadline, &watcher);
    watcher.timerArmed_ = true;
    return;
  }
  // A connection moves its deadline at every stage of every request: the
  // timer's node moves with it rather than being freed and allocated again.
  auto node = timers_.extract(watcher.timer_);
  if (node.empty()) return;  // an armed timer is always in the map
  node.key() = deadline;
  watcher.timer_ = timers_.insert(std::move(node));
}

void EventLoop::cancelTimer(Watcher& watcher) {
  if (!watcher.timerArmed_) return;
  timers_.erase(watcher.timer_);
  watcher.timerArmed_ = false;
}

void EventLoop::fireTimers() {
  const LoopTime now = now_();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Watcher* watcher = timers_.begin()->second;
    timers_.erase(timers_.begin());
    watcher->timerArmed_ = false;
    watcher->onTimer();
  }
}

void EventLoop::callSoon(Watcher& watcher) {
  if (watcher.soon_) return;
  watcher.soon_ = true;
  if (&watcher == inSoon_) {
    soon_.push_front(&watcher);
  } else {
    soon_.push_back(&watcher);
  }
}

void EventLoop::forget(Watcher& watcher) {
  if (watcher.soon_) {
    std::erase(soon_, &watcher);
    watcher.soon_ = false;
  }
  if (round_ == nullptr) return;
  for (int i = roundNext_; i < roundEnd_; ++i) {
    if (round_[i].data.ptr == &watcher) round_[i].data.ptr = nullptr;
  }
}

int EventLoop::wait(epoll_event* events, int most, int timeout) {
  int ready = 0;
  if (pollFirst_) {
    // A busy loop's first look mostly finds events: the poll's deadline is
    // read only when it does not.
    ready = plainEpollWait(epoll_.get(), events, most, 0);
    if (ready == 0) {
      const LoopTime until = spinClock_() + pollBeforeSleep_;
      while (ready == 0 && spinClock_() < until) ready = plainEpollWait(epoll_.get(), events, most, 0);
    }
    if (ready != 0) {
      if (counted_) countEvent(ServiceEvent::LoopPollCaught);
      return ready;
    }
  }
  if (pollBeforeSleep_ == LoopClock::duration::zero()) return plainEpollWait(epoll_.get(), events, most, timeout);
  const LoopTime asleep = spinClock_();
  ready = plainEpollWait(epoll_.get(), events, most, timeout);
  // Polling next time pays if it would have caught these events.
  pollFirst_ = ready > 0 && spinClock_() - asleep < pollBeforeSleep_;
  return ready;
}

void EventLoop::run() {
  running_ = true;
  // Files that this loop's requests are done with close with the round's
  // sends, when those go through the ring, and their log lines are written
  // with them.
  context_.batchThroughRing(linesMayWait());
  SendBatch& sends = context_.sends();
  ReadBatch& reads = context_.reads();
  epoll_event events[kEventBatch];
  LoopTime done = now_();
  while (running_) {
    int timeout = -1;
    if (!timers_.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - done);
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    if (!soon_.empty()) timeout = 0;
    int ready = wait(events, kEventBatch, timeout);
    // The round's readings, from which its deadlines and the times of its
    // replies and log lines are derived.
    const LoopTime woke = now_();
    context_.clock().set(woke, wallClock_());
    round_ = events;
    roundEnd_ = std::max(ready, 0);
    for (roundNext_ = 0; roundNext_ < roundEnd_;) {
      const epoll_event& event = events[roundNext_++];
      if (event.data.ptr != nullptr) static_cast<Watcher*>(event.data.ptr)->onEvents(event.events);
      if (reads.queued() >= ReadBatch::kPieces) reads.readAll();
      if (sends.queued() >= kSendEarly) sends.sendAll();
    }
    reads.readAll();
    round_ = nullptr;
    if (!timers_.empty()) fireTimers();
    sends.sendAll();
    if (!soon_.empty()) {
      // One piece of queued work, once the round's replies are on their way.
      Watcher* next = soon_.front();
      soon_.pop_front();
      next->soon_ = false;
      inSoon_ = next;
      next->onSoon();
      inSoon_ = nullptr;
      sends.sendAll();
    }
    // What no send took along: the closes and lines of a round without
    // replies.
    context_.ring().submit([](uint64_t, ssize_t) {});
    for (auto& then : std::exchange(afterRound_, {})) then();
    done = now_();
    if (roundObserver_) roundObserver_(woke, done);
  }
  // Whatever runs on this loop's objects after it (a drain's last closes)
  // makes its calls at once.
  context_.batchNothing();
}

}  // namespace encore
