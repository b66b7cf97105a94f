// Lightweight tasks: functions that run on small stacks of their own, on the
// thread of the event loop that started them, and step aside while they wait
// for a socket. A task reads like plain blocking code (the handlers, stages
// and file delivery keep their sequential style), yet a waiting task costs a
// stack of a few pages instead of a thread, and the thread goes on running
// other tasks meanwhile.
//
// Stacks are switched with Boost.Context. Under AddressSanitizer and
// ThreadSanitizer every switch is announced to the sanitizer, so that both
// understand which stack is live. Each task records throws in a slot of its
// own (throw_trace.h), so the recovery stage finds the frames of its own
// request's failure even when other tasks threw in between.
#pragma once

#include <cstddef>

namespace encore {

class Task;

// Starts and resumes the tasks of one thread. Not thread-safe: one runner
// per event loop, used only on that loop's thread.
class TaskRunner {
 public:
  // `stackSize` bytes of stack per task, plus a guard page that turns an
  // overflow into a crash instead of silent corruption.
  explicit TaskRunner(size_t stackSize = kDefaultStackSize);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `body(argument)` as a task and runs it until it suspends or ends.
  // Returns the task while it is suspended, nullptr once it has ended.
  // `body` must not throw. Throws std::bad_alloc, having run nothing, when
  // there is no memory for the task's stack.
  Task* start(void (*body)(void*), void* argument);
  // Runs a suspended task until it suspends again (false) or ends (true; the
  // task is gone then).
  bool resume(Task& task);

  // The task running on this thread, or nullptr outside any task.
  static Task* current();
  // Called inside a task: steps back to the code that started or resumed it,
  // and returns when the task is resumed.
  static void suspend();

  // Big enough for the deepest path (the stages, a handler, the recovery
  // stage symbolising a stack), small enough that only touched pages cost.
  static constexpr size_t kDefaultStackSize = 256 * 1024;

  struct Pool;  // free stacks and task records, defined where they are used

 private:
  Pool* pool_;
};

}  // namespace encore
