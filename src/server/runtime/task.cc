#include "server/runtime/task.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/throw_trace.h"

#if defined(__SANITIZE_ADDRESS__)
#define ENCORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENCORE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ENCORE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ENCORE_TSAN 1
#endif
#endif

#if defined(ENCORE_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(ENCORE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// The bare context switch of Boost.Context: a saved register set and a
// jump in assembly. Used directly rather than through its fiber class so
// that nothing instrumented runs between a sanitizer's switch announcement
// and the switch itself.
using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

namespace encore {
namespace {

// Stacks kept for reuse per runner; more are unmapped when their tasks end.
constexpr size_t kPooledStacks = 64;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The sanitizers need larger stacks: their instrumentation pads frames.
size_t effectiveStackSize(size_t requested) {
#if defined(ENCORE_ASAN) || defined(ENCORE_TSAN)
  return requested * 4;
#else
  return requested;
#endif
}

}  // namespace

// A task's stack: `Top` is where it starts (stacks grow down), `Size` its
// usable bytes; a guard page lies below.
struct Stack {
  char* Top = nullptr;
  size_t Size = 0;
};

struct TaskRunner::Pool {
  size_t StackSize = 0;
  std::vector<Stack> FreeStacks;
  std::vector<Task*> FreeTasks;
#if defined(ENCORE_TSAN)
  void* LoopFiber = nullptr;  // the runner thread's own context
#endif

  Stack allocate() {
    if (!FreeStacks.empty()) {
      Stack stack = FreeStacks.back();
      FreeStacks.pop_back();
      return stack;
    }
    const size_t guard = pageSize();
    void* base = ::mmap(nullptr, StackSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, guard, PROT_NONE);
    return Stack{static_cast<char*>(base) + guard + StackSize, StackSize};
  }

  static void unmap(const Stack& stack) {
    const size_t guard = pageSize();
    ::munmap(stack.Top - stack.Size - guard, stack.Size + guard);
  }

  void release(const Stack& stack) {
    if (FreeStacks.size() < kPooledStacks) {
      FreeStacks.push_back(stack);
    } else {
      unmap(stack);
    }
  }
};

class Task {
 public:
  fcontext_t Context = nullptr;  // where the task goes on when resumed
  fcontext_t Caller = nullptr;   // inside the task: where the runner goes on
  Stack OwnStack;
  void (*Body)(void*) = nullptr;
  void* Argument = nullptr;
  bool Done = false;
  ThrowTraceSlot* Throws = newThrowTraceSlot();
#if defined(ENCORE_ASAN)
  void* FakeStack = nullptr;
  const void* CallerStackBottom = nullptr;
  size_t CallerStackSize = 0;
#endif
#if defined(ENCORE_TSAN)
  void* TsanFiber = nullptr;
  void* CallerTsanFiber = nullptr;
#endif

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { deleteThrowTraceSlot(Throws); }
};

namespace {

// What belongs to the thread itself, as the stack it runs on does: the
// task it is running now (none while its runner's own code runs), and under
// AddressSanitizer the runner's fake stack, set aside while a task runs.
struct ThreadTasks {
  Task* Running = nullptr;
  void* RunnerFakeStack = nullptr;
};
thread_local ThreadTasks thisThread;

// The sanitizer announcements around each switch. "Into" runs on the side
// that leaves for the task, "back" where the runner lands again.

void announceSwitchIntoTask(Task& task) {
#if defined(ENCORE_ASAN)
  __sanitizer_start_switch_fiber(&thisThread.RunnerFakeStack, task.OwnStack.Top - task.OwnStack.Size,
                                 task.OwnStack.Size);
#endif
#if defined(ENCORE_TSAN)
  __tsan_switch_to_fiber(task.TsanFiber, 0);
#endif
  (void)task;
}

void announceBackOnRunner() {
#if defined(ENCORE_ASAN)
  __sanitizer_finish_switch_fiber(thisThread.RunnerFakeStack, nullptr, nullptr);
#endif
}

// Inside the task: leaving for the runner; `forGood` when the task ends.
void announceLeavingTask(Task& task, bool forGood) {
#if defined(ENCORE_ASAN)
  __sanitizer_start_switch_fiber(forGood ? nullptr : &task.FakeStack, task.CallerStackBottom, task.CallerStackSize);
#endif
#if defined(ENCORE_TSAN)
  __tsan_switch_to_fiber(task.CallerTsanFiber, 0);
#endif
  (void)task;
  (void)forGood;
}

// Inside the task: arrived, first or again.
void announceArrivedInTask(Task& task, bool first) {
#if defined(ENCORE_ASAN)
  __sanitizer_finish_switch_fiber(first ? nullptr : task.FakeStack, &task.CallerStackBottom, &task.CallerStackSize);
#endif
  (void)task;
  (void)first;
}

// Where every task begins, on its own stack. It never returns: the last
// jump goes back to the runner, which then recycles the stack.
[[noreturn]] void enterTask(transfer_t from) {
  Task& task = *static_cast<Task*>(from.data);
  task.Caller = from.fctx;
  announceArrivedInTask(task, true);
  task.Body(task.Argument);
  task.Done = true;
  announceLeavingTask(task, true);
  jump_fcontext(task.Caller, nullptr);
  std::abort();  // a finished task is never resumed
}

}  // namespace

TaskRunner::TaskRunner(size_t stackSize) : pool_(new Pool) {
  pool_->StackSize = (effectiveStackSize(stackSize) + pageSize() - 1) / pageSize() * pageSize();
#if defined(ENCORE_TSAN)
  pool_->LoopFiber = __tsan_get_current_fiber();
#endif
}

TaskRunner::~TaskRunner() {
  for (Task* task : pool_->FreeTasks) delete task;
  for (const Stack& stack : pool_->FreeStacks) Pool::unmap(stack);
  delete pool_;
}

Task* TaskRunner::current() { return thisThread.Running; }

Task* TaskRunner::start(void (*body)(void*), void* argument) {
  Task* task;
  if (pool_->FreeTasks.empty()) {
    task = new Task;
  } else {
    task = pool_->FreeTasks.back();
    pool_->FreeTasks.pop_back();
  }
  task->Body = body;
  task->Argument = argument;
  task->Done = false;
  try {
    task->OwnStack = pool_->allocate();
  } catch (const std::bad_alloc&) {
    delete task;  // no stack for it: the caller hears of it
    throw;
  }
  task->Context = make_fcontext(task->OwnStack.Top, task->OwnStack.Size, &enterTask);
#if defined(ENCORE_TSAN)
  task->TsanFiber = __tsan_create_fiber(0);
  task->CallerTsanFiber = pool_->LoopFiber;
#endif
  if (resume(*task)) return nullptr;
  return task;
}

bool TaskRunner::resume(Task& task) {
  Task* previous = thisThread.Running;
  thisThread.Running = &task;
  ThrowTraceSlot* threadSlot = installThrowTraceSlot(task.Throws);
  announceSwitchIntoTask(task);
  task.Context = jump_fcontext(task.Context, &task).fctx;
  announceBackOnRunner();
  installThrowTraceSlot(threadSlot);
  thisThread.Running = previous;
  if (!task.Done) return false;
#if defined(ENCORE_TSAN)
  __tsan_destroy_fiber(task.TsanFiber);
  task.TsanFiber = nullptr;
#endif
  pool_->release(task.OwnStack);
  if (pool_->FreeTasks.size() < kPooledStacks) {
    pool_->FreeTasks.push_back(&task);
  } else {
    delete &task;
  }
  return true;
}

void TaskRunner::suspend() {
  Task& task = *thisThread.Running;
  announceLeavingTask(task, false);
  task.Caller = jump_fcontext(task.Caller, nullptr).fctx;
  announceArrivedInTask(task, false);
}

}  // namespace encore
