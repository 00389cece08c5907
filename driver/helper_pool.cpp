// The helper pool: detached threads that wait for tasks, each task a
// count of chunks handed out one at a time under the pool's lock. A chunk is
// tens of microseconds of work at least, so the lock is taken rarely.
#include "driver/helper_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "driver/util.h"

namespace {

struct pool_task {
  void (*fn)(void*, uint32_t);
  void* ctx;
  uint32_t chunks;
  uint32_t next = 0; // chunks handed out (pool lock)
  uint32_t done = 0; // chunks finished (pool lock)
};

uint32_t default_helpers() {
  if constexpr (boinc_build) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int cpus = CPU_COUNT(&set);
  return static_cast<uint32_t>(std::clamp(cpus - 1, 0, 31));
}

std::atomic<uint32_t> wanted_helpers{default_helpers()};

struct helper_pool {
  std::mutex lock;
  std::condition_variable work_cv, done_cv;
  std::deque<pool_task*> tasks; // tasks with chunks not yet handed out
  uint32_t started = 0;

  // Lock held: the next chunk of the oldest task, or false.
  bool take(pool_task*& task, uint32_t& chunk) {
    if (tasks.empty()) return false;
    task = tasks.front();
    chunk = task->next++;
    if (task->next == task->chunks) tasks.pop_front();
    return true;
  }

  // Lock held on entry and return.
  void run_chunk(std::unique_lock<std::mutex>& g, pool_task* task, uint32_t chunk) {
    g.unlock();
    task->fn(task->ctx, chunk);
    g.lock();
    if (++task->done == task->chunks) done_cv.notify_all();
  }

  void serve(uint32_t index) {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      pool_task* task = nullptr;
      uint32_t chunk = 0;
      // A helper above the wanted count (lowered by the test hook) idles.
      if (index >= wanted_helpers.load(std::memory_order_relaxed) || !take(task, chunk)) {
        work_cv.wait(g);
        continue;
      }
      run_chunk(g, task, chunk);
    }
  }

  void run(pool_task& task, uint32_t helpers) {
    std::unique_lock<std::mutex> g(lock);
    for (; started < helpers; ++started) {
      const uint32_t index = started;
      std::thread([this, index] { serve(index); }).detach();
    }
    tasks.push_back(&task);
    // Wake only the helpers the task can use: the caller takes a chunk too,
    // and idle helpers woken for nothing would contend for the lock.
    for (uint32_t i = 1; i < task.chunks && i <= helpers; ++i) work_cv.notify_one();
    // The caller takes chunks of its own task too, then waits for the rest.
    while (task.next < task.chunks) {
      const uint32_t chunk = task.next++;
      if (task.next == task.chunks) tasks.erase(std::find(tasks.begin(), tasks.end(), &task));
      run_chunk(g, &task, chunk);
    }
    done_cv.wait(g, [&] { return task.done == task.chunks; });
  }
};

helper_pool& pool() {
  // Never destroyed: its detached threads outlive static destruction at exit.
  static helper_pool* p = new helper_pool;
  return *p;
}

} // namespace

uint32_t helper_pool_helpers() { return wanted_helpers.load(std::memory_order_relaxed); }

void helper_pool_test_set_helpers(uint32_t helpers) { wanted_helpers.store(std::min<uint32_t>(helpers, 31)); }

void helper_pool_run(uint32_t chunks, void (*fn)(void* ctx, uint32_t chunk), void* ctx) {
  const uint32_t helpers = helper_pool_helpers();
  if (helpers == 0 || chunks < 2) {
    for (uint32_t i = 0; i < chunks; ++i) fn(ctx, i);
    return;
  }
  pool_task task{fn, ctx, chunks};
  pool().run(task, helpers);
}
