// The event loop's rounds: a watcher that another watcher's event takes
// away within the same round gets none of that round's events.
#include "server/runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>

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

}  // namespace
}  // namespace encore
