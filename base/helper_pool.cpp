// The helper pool: detached threads that wait for tasks, each task a
// count of chunks handed out one at a time under the pool's lock. A chunk is
// tens of microseconds of work at least, so the lock is taken rarely.
#include "base/helper_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/platform.h"
#include "base/run_config.h"
#include "base/threads.h"
#include "base/util.h"

namespace {

struct pool_task {
  void (*fn)(void*, uint32_t);
  void* ctx;
  uint32_t chunks;
  uint32_t next = 0; // chunks handed out (pool lock)
  uint32_t done = 0; // chunks finished (pool lock)
};

// Not yet sized: sized at the first call of helper_pool_helpers, after the
// settings are complete.
constexpr uint32_t unsized = UINT32_MAX;
std::atomic<uint32_t> wanted_helpers{unsized};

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
    // A refused thread start (a process or thread limit) leaves the pool
    // with the helpers it has; the run goes on, and says so once.
    started = start_threads(started, helpers, "helper threads",
                            [this](uint32_t index) { std::thread([this, index] { serve(index); }).detach(); });
    if (started < helpers) {
      wanted_helpers.store(started, std::memory_order_relaxed);
      helpers = started;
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

uint32_t helper_pool_size(uint32_t cpu_threads, uint32_t workers) {
  if constexpr (boinc_build) return 0;
  if (cpu_threads <= workers) return 0;
  return std::min<uint32_t>(cpu_threads - workers, max_helpers);
}

uint32_t helper_pool_workers() { return g_config.nthreads > 0 ? static_cast<uint32_t>(g_config.nthreads) : 1; }

uint32_t helper_pool_helpers() {
  uint32_t n = wanted_helpers.load(std::memory_order_relaxed);
  if (n != unsized) return n;
  n = helper_pool_size(cpu_thread_budget(), helper_pool_workers());
  uint32_t expected = unsized;
  // A concurrent first call computes the same value; a test hook's value wins.
  if (!wanted_helpers.compare_exchange_strong(expected, n, std::memory_order_relaxed)) return expected;
  return n;
}

void helper_pool_test_set_helpers(uint32_t helpers) { wanted_helpers.store(std::min<uint32_t>(helpers, max_helpers)); }

void helper_pool_run(uint32_t chunks, void (*fn)(void* ctx, uint32_t chunk), void* ctx) {
  const uint32_t helpers = helper_pool_helpers();
  if (helpers == 0 || chunks < 2) {
    for (uint32_t i = 0; i < chunks; ++i) fn(ctx, i);
    return;
  }
  pool_task task{fn, ctx, chunks};
  pool().run(task, helpers);
}
