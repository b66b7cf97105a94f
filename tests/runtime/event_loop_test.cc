// The event loop's rounds: a watcher that another watcher's event takes
// away within the same round gets none of that round's events, timers that
// move fire at their last deadline, and a loop whose events stop coming
// sleeps rather than polls.
#include "server/runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "common/service_counters.h"

#include "support/wait_until.h"

namespace encore {
namespace {

// A watcher that, at its first event, takes its partner away.
class Doomed final : public EventLoop::Watcher {
 public:
  Doomed(EventLoop& loop, int& calls, bool& alive) : loop_(loop), calls_(calls), alive_(alive) { alive_ = true; }
  ~Doomed() override {
    alive_ = false;
    loop_.forget(*this);
  }
  void onEvents(uint32_t) override {
    ++calls_;
    // Whichever comes first takes the other away, as a drain closes other
    // connections from one event.
    if (other_ != nullptr) {
      other_->other_ = nullptr;
      delete other_;
      other_ = nullptr;
    }
    loop_.stop();
  }
  Doomed* other_ = nullptr;

 private:
  EventLoop& loop_;
  int& calls_;
  bool& alive_;
};

TEST(EventLoopTest, AWatcherTakenAwayMidRoundGetsNoMoreEvents) {
  // Two pipes, both readable before the loop runs, so that one epoll_wait
  // returns both events in one round.
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  ASSERT_EQ(::write(first[1], "x", 1), 1);
  ASSERT_EQ(::write(second[1], "x", 1), 1);

  EventLoop loop;
  ASSERT_TRUE(loop.open());
  int calls = 0;
  bool aliveA = false, aliveB = false;
  auto* a = new Doomed(loop, calls, aliveA);
  auto* b = new Doomed(loop, calls, aliveB);
  a->other_ = b;
  b->other_ = a;
  ASSERT_TRUE(loop.watch(first[0], EPOLLIN, *a));
  ASSERT_TRUE(loop.watch(second[0], EPOLLIN, *b));
  loop.run();
  EXPECT_EQ(calls, 1);  // the second event of the round was dropped
  EXPECT_NE(aliveA, aliveB);
  delete (aliveA ? a : b);
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

// Notes the order in which timers fire; the last one stops the loop.
class Alarm final : public EventLoop::Watcher {
 public:
  Alarm(EventLoop& loop, std::string& fired, char name, bool last = false)
      : loop_(loop), fired_(fired), name_(name), last_(last) {}
  void onEvents(uint32_t) override {}
  void onTimer() override {
    fired_ += name_;
    if (last_) loop_.stop();
  }

 private:
  EventLoop& loop_;
  std::string& fired_;
  char name_;
  bool last_;
};

TEST(EventLoopTest, ATimerSetAgainFiresOnlyAtItsLatestDeadlineAndACancelledOneNever) {
  const LoopTime start = LoopTime{} + std::chrono::hours(1);
  LoopTime now = start;
  EventLoop loop([&] { return now; });
  ASSERT_TRUE(loop.open());
  std::string fired;
  Alarm a(loop, fired, 'a'), b(loop, fired, 'b'), c(loop, fired, 'c'), last(loop, fired, 'z', true);
  using std::chrono::milliseconds;
  loop.setTimer(a, start + milliseconds(10));
  loop.setTimer(b, start + milliseconds(20));
  loop.setTimer(c, start + milliseconds(15));
  loop.setTimer(a, start + milliseconds(30));  // later
  loop.setTimer(b, start + milliseconds(5));   // earlier,
  loop.setTimer(b, start + milliseconds(25));  // then later again
  loop.cancelTimer(c);
  loop.cancelTimer(c);  // a second cancel is harmless
  loop.setTimer(last, start + milliseconds(35));
  now = start + milliseconds(40);
  loop.run();
  EXPECT_EQ(fired, "baz");
}

// Work cut into pieces, a piece each time it is called, asking for the
// next as long as some is left.
class Pieces final : public EventLoop::Watcher {
 public:
  Pieces(EventLoop& loop, std::string& done, char name, int pieces)
      : loop_(loop), done_(done), name_(name), left_(pieces) {}
  void onEvents(uint32_t) override {}
  void onSoon() override {
    done_ += name_;
    if (--left_ > 0) loop_.callSoon(*this);
    if (left_ == 0 && last_) loop_.stop();
  }
  bool last_ = false;

 private:
  EventLoop& loop_;
  std::string& done_;
  char name_;
  int left_;
};

// One piece a round, with no event to wake the loop: the first watcher to
// ask has all its pieces done before the next, asking twice is asking once,
// and a watcher forgotten while it waits is not called.
TEST(EventLoopTest, QueuedWorkIsDoneAPieceARoundOneWatcherAtATime) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  std::string done;
  Pieces a(loop, done, 'a', 3);
  Pieces b(loop, done, 'b', 2);
  Pieces gone(loop, done, 'x', 1);
  b.last_ = true;
  loop.callSoon(a);
  loop.callSoon(gone);
  loop.callSoon(b);
  loop.callSoon(a);
  loop.forget(gone);
  std::string rounds;
  loop.onRoundEnd([&](LoopTime, LoopTime) { rounds += done.empty() ? '-' : done.back(); });
  loop.run();
  EXPECT_EQ(done, "aaabb");
  EXPECT_EQ(rounds, "aaabb");
}

// Counts an eventfd's wake-ups; stops the loop once asked to.
class Counter final : public EventLoop::Watcher {
 public:
  Counter(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  void onEvents(uint32_t) override {
    uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) != sizeof value) return;
    if (value >= kStop) loop_.stop();
    events_.fetch_add(1);
  }
  static constexpr uint64_t kStop = 1'000'000;
  std::atomic<int> events_{0};

 private:
  EventLoop& loop_;
  int fd_;
};

TEST(EventLoopTest, ALoopPollsBetweenEventsThatComeCloseTogetherButSleepsOnceTheyStop) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EventLoop loop([] { return LoopClock::now(); }, {.PollBeforeSleep = std::chrono::microseconds(30)});
  ASSERT_TRUE(loop.open());
  Counter counter(loop, fd);
  ASSERT_TRUE(loop.watch(fd, EPOLLIN | EPOLLET, counter));
  std::promise<clockid_t> cpuClock;
  std::thread thread([&] {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    cpuClock.set_value(clock);
    loop.run();
  });
  const clockid_t clock = cpuClock.get_future().get();
  const uint64_t one = 1;
  // A burst: each event comes while the loop may still poll for it.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_TRUE(testing_support::waitUntil([&] { return counter.events_.load() > 0; }, std::chrono::seconds(5)));
  // Then silence: the loop must sleep, not poll on.
  const auto cpuTime = [clock] {
    timespec at{};
    clock_gettime(clock, &at);
    return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = cpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto spent = cpuTime() - before;
  const uint64_t stop = Counter::kStop;
  ASSERT_EQ(::write(fd, &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
  thread.join();
  ::close(fd);
  EXPECT_LT(spent, std::chrono::milliseconds(30)) << "the loop kept polling while nothing came";
}

// A pipe whose events follow a script, one step per event: each step makes
// the next event ready at once (a client asking again straight away) or
// only from another thread some time later (a pause, in which the loop
// goes to sleep), and sets how far the polling clock moves at each reading,
// which is all the loop knows of how long it slept.
class Scripted final : public EventLoop::Watcher {
 public:
  struct Step {
    bool AtOnce;
    LoopClock::duration ClockStep;
  };
  Scripted(EventLoop& loop, int fd[2], std::vector<Step> script, LoopClock::duration& clockStep)
      : loop_(loop), read_(fd[0]), write_(fd[1]), script_(std::move(script)), clockStep_(clockStep) {}
  ~Scripted() override {
    for (std::thread& writer : writers_) writer.join();
  }

  void onEvents(uint32_t) override {
    char byte;
    while (::read(read_, &byte, 1) == 1) {
    }
    if (next_ == script_.size()) return loop_.stop();
    const Step& step = script_[next_++];
    clockStep_ = step.ClockStep;
    if (step.AtOnce) {
      (void)!::write(write_, "x", 1);
      return;
    }
    // Long enough that the loop has polled in vain and gone to sleep by
    // then, on any machine.
    writers_.emplace_back([fd = write_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)!::write(fd, "x", 1);
    });
  }

 private:
  EventLoop& loop_;
  int read_;
  int write_;
  std::vector<Step> script_;
  size_t next_ = 0;
  LoopClock::duration& clockStep_;
  std::vector<std::thread> writers_;
};

uint64_t pollsCaught() { return readServiceCounts().event(ServiceEvent::LoopPollCaught); }

TEST(EventLoopTest, PollingCatchesEventsThatFollowAShortSleepAndStopsAfterALongOne) {
  using std::chrono::microseconds;
  const microseconds tick(1), longer(100);
  // The first wait sleeps briefly, so the next ones poll: events 2 to 5,
  // back to back, are caught polling. After event 5 comes a pause: the
  // poll finds nothing, the loop sleeps, but briefly by its clock, so it
  // goes on polling and catches event 7. After event 7 the sleep is long by
  // its clock: the wait for event 9 sleeps at once (and is answered at once,
  // briefly), and polling catches event 10.
  const std::vector<Scripted::Step> script = {
      {true, tick},    {true, tick}, {true, tick}, {true, tick},  // after events 1-4
      {false, tick},                                              // 5: a pause, a short sleep
      {true, tick},                                               // 6
      {false, longer},                                            // 7: a pause, a long sleep
      {true, tick},    {true, tick},                              // 8, 9
  };
  for (const microseconds poll : {microseconds(30), microseconds(0)}) {
    SCOPED_TRACE("polling for " + std::to_string(poll.count()) + " us");
    int fd[2];
    ASSERT_EQ(::pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0);
    LoopClock::duration clockStep = tick;
    LoopTime spin{};
    EventLoop loop([] { return LoopClock::now(); },
                   {.PollBeforeSleep = poll, .SpinClock = [&] { return spin += clockStep; }, .Counted = true});
    ASSERT_TRUE(loop.open());
    const uint64_t before = pollsCaught();
    {
      Scripted watcher(loop, fd, script, clockStep);
      ASSERT_TRUE(loop.watch(fd[0], EPOLLIN, watcher));
      ASSERT_EQ(::write(fd[1], "x", 1), 1);
      loop.run();
      loop.unwatch(fd[0]);
    }
    EXPECT_EQ(pollsCaught() - before, poll.count() > 0 ? 6u : 0u) << "events 2-5, 7 and 10";
    ::close(fd[0]);
    ::close(fd[1]);
  }
}

}  // namespace
}  // namespace encore
