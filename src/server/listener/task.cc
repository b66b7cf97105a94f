#include "server/listener/task.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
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

namespace ctx = boost::context;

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

struct TaskRunner::Pool {
  size_t StackSize = 0;
  std::vector<ctx::stack_context> FreeStacks;
  std::vector<Task*> FreeTasks;
#if defined(ENCORE_TSAN)
  void* LoopFiber = nullptr;  // the runner thread's own context
#endif

  ctx::stack_context allocate() {
    if (!FreeStacks.empty()) {
      ctx::stack_context stack = FreeStacks.back();
      FreeStacks.pop_back();
      return stack;
    }
    const size_t guard = pageSize();
    void* base = ::mmap(nullptr, StackSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // Stacks grow down: the guard page sits below the lowest usable byte.
    ::mprotect(base, guard, PROT_NONE);
    ctx::stack_context stack;
    stack.size = StackSize;
    stack.sp = static_cast<char*>(base) + guard + StackSize;
    return stack;
  }

  void deallocate(ctx::stack_context& stack) {
    if (FreeStacks.size() < kPooledStacks) {
      FreeStacks.push_back(stack);
      return;
    }
    const size_t guard = pageSize();
    ::munmap(static_cast<char*>(stack.sp) - stack.size - guard, stack.size + guard);
  }
};

namespace {

// Boost.Context's stack allocator concept, backed by the runner's pool.
struct PoolAllocator {
  TaskRunner::Pool* Owner;  // NOLINT: the concept wants a copyable value
  ctx::stack_context allocate() { return Owner->allocate(); }
  void deallocate(ctx::stack_context& stack) { Owner->deallocate(stack); }
};

}  // namespace

class Task {
 public:
  ctx::fiber Fiber;   // seen from the runner: where the task goes on
  ctx::fiber Caller;  // seen from the task: where the runner goes on
  void (*Body)(void*) = nullptr;
  void* Argument = nullptr;
  bool Done = false;
  ThrowTraceSlot* Throws = newThrowTraceSlot();
#if defined(ENCORE_ASAN)
  void* FakeStack = nullptr;
  const void* TaskStackBottom = nullptr;
  size_t TaskStackSize = 0;
  const void* CallerStackBottom = nullptr;
  size_t CallerStackSize = 0;
#endif
#if defined(ENCORE_TSAN)
  void* TsanFiber = nullptr;
  void* CallerTsanFiber = nullptr;
#endif

  ~Task() { deleteThrowTraceSlot(Throws); }
};

namespace {

thread_local Task* runningTask = nullptr;

// The sanitizer announcements around each switch. "Into" runs on the side
// that leaves for the task, "back" where the runner lands again.
#if defined(ENCORE_ASAN)
thread_local void* runnerFakeStack = nullptr;
#endif

void announceSwitchIntoTask(Task& task) {
#if defined(ENCORE_ASAN)
  __sanitizer_start_switch_fiber(&runnerFakeStack, task.TaskStackBottom, task.TaskStackSize);
#endif
#if defined(ENCORE_TSAN)
  __tsan_switch_to_fiber(task.TsanFiber, 0);
#endif
  (void)task;
}

void announceBackOnRunner() {
#if defined(ENCORE_ASAN)
  __sanitizer_finish_switch_fiber(runnerFakeStack, nullptr, nullptr);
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

}  // namespace

TaskRunner::TaskRunner(size_t stackSize) : pool_(new Pool) {
  pool_->StackSize = (effectiveStackSize(stackSize) + pageSize() - 1) / pageSize() * pageSize();
#if defined(ENCORE_TSAN)
  pool_->LoopFiber = __tsan_get_current_fiber();
#endif
}

TaskRunner::~TaskRunner() {
  for (Task* task : pool_->FreeTasks) delete task;
  for (auto& stack : pool_->FreeStacks) {
    const size_t guard = pageSize();
    ::munmap(static_cast<char*>(stack.sp) - stack.size - guard, stack.size + guard);
  }
  delete pool_;
}

Task* TaskRunner::current() { return runningTask; }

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
  // The stack is taken here, so that its bounds are known to the
  // sanitizers; Boost.Context hands it back to the pool when the task ends.
  ctx::stack_context stack = pool_->allocate();
  ctx::preallocated place(stack.sp, stack.size, stack);
  task->Fiber = ctx::fiber(std::allocator_arg, place, PoolAllocator{pool_}, [task](ctx::fiber&& caller) {
    task->Caller = std::move(caller);
    announceArrivedInTask(*task, true);
    task->Body(task->Argument);
    task->Done = true;
    announceLeavingTask(*task, true);
    return std::move(task->Caller);
  });
#if defined(ENCORE_ASAN)
  task->TaskStackBottom = static_cast<char*>(stack.sp) - stack.size;
  task->TaskStackSize = stack.size;
#endif
#if defined(ENCORE_TSAN)
  task->TsanFiber = __tsan_create_fiber(0);
  task->CallerTsanFiber = pool_->LoopFiber;
#endif
  if (resume(*task)) return nullptr;
  return task;
}

bool TaskRunner::resume(Task& task) {
  Task* previous = runningTask;
  runningTask = &task;
  ThrowTraceSlot* threadSlot = installThrowTraceSlot(task.Throws);
  announceSwitchIntoTask(task);
  task.Fiber = std::move(task.Fiber).resume();
  announceBackOnRunner();
  installThrowTraceSlot(threadSlot);
  runningTask = previous;
  if (!task.Done) return false;
#if defined(ENCORE_TSAN)
  __tsan_destroy_fiber(task.TsanFiber);
  task.TsanFiber = nullptr;
#endif
  if (pool_->FreeTasks.size() < kPooledStacks) {
    pool_->FreeTasks.push_back(&task);
  } else {
    delete &task;
  }
  return true;
}

void TaskRunner::suspend() {
  Task& task = *runningTask;
  announceLeavingTask(task, false);
  task.Caller = std::move(task.Caller).resume();
  announceArrivedInTask(task, false);
}

}  // namespace encore
