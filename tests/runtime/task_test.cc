/*
 * Checks that tasks sharing one thread each keep their own place in a function and their own
 * record of a thrown exception. start runs a task at once, up to its first suspend, and returns
 * it, or null if it has already ended; resume carries on from there. Each task function reports
 * through the struct passed as its void pointer, so that struct must outlive the task.
 */
#include "server/runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/throw_trace.h"

namespace encore {
namespace {

struct Steps {
  std::vector<std::string> Log;
};

void twoSteps(void* argument) {
  auto* steps = static_cast<Steps*>(argument);
  steps->Log.push_back("first");
  TaskRunner::suspend();
  steps->Log.push_back("second");
}

TEST(TaskTest, TasksSuspendAndResumeInTurn) {
  TaskRunner runner;
  Steps a, b;
  Task* taskA = runner.start(&twoSteps, &a);
  Task* taskB = runner.start(&twoSteps, &b);
  ASSERT_NE(taskA, nullptr);
  ASSERT_NE(taskB, nullptr);
  EXPECT_EQ(TaskRunner::current(), nullptr);
  EXPECT_EQ(a.Log, (std::vector<std::string>{"first"}));
  // B goes first although A was started first: the caller chooses the order of resuming.
  EXPECT_TRUE(runner.resume(*taskB));
  EXPECT_TRUE(runner.resume(*taskA));
  EXPECT_EQ(a.Log, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(b.Log, (std::vector<std::string>{"first", "second"}));

  // A task that never suspends ends inside start.
  Steps none;
  EXPECT_EQ(runner.start([](void* s) { static_cast<Steps*>(s)->Log.push_back("only"); }, &none), nullptr);
  EXPECT_EQ(none.Log, (std::vector<std::string>{"only"}));
}

// Throws, and keeps its throw's frames until after the other task threw.
struct Thrower {
  bool SuspendInCatch = false;
  size_t FramesSeen = 0;
};

// Kept out of line, so that the throw has a frame of its own to record.
[[gnu::noinline]] void throwSomething() { throw std::runtime_error("task failure"); }

void throwAndLook(void* argument) {
  auto* thrower = static_cast<Thrower*>(argument);
  try {
    throwSomething();
  } catch (const std::runtime_error& failure) {
    // Suspending inside the handler keeps this exception alive while another task throws and
    // catches its own.
    if (thrower->SuspendInCatch) TaskRunner::suspend();
    thrower->FramesSeen = framesOfThrow(typeid(failure), &failure).size();
  }
}

TEST(TaskTest, EachTaskKeepsTheRecordOfItsOwnThrow) {
  TaskRunner runner;
  Thrower waiting{true};
  Thrower other{false};
  Task* task = runner.start(&throwAndLook, &waiting);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(runner.start(&throwAndLook, &other), nullptr);  // throws on the same thread meanwhile
  EXPECT_TRUE(runner.resume(*task));
  EXPECT_GT(waiting.FramesSeen, 0u);
  EXPECT_GT(other.FramesSeen, 0u);
}

}  // namespace
}  // namespace encore
