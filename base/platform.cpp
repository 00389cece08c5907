// The Linux platform layer: clocks, process CPU time, nice values, counting
// semaphores and worker threads with a timed wait for any of them.
// No wait or sleep here may be cut short by a signal: the BOINC library sends
// SIGALRM ten times a second, so every blocking call resumes until its
// condition or its deadline is reached (condition variables, nanosleep loops).
#include "base/platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/run_config.h"

uint64_t wall_clock_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t process_cpu_us() {
  // User + system time of every thread of the process since it was created.
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

void sleep_ms(uint32_t ms) {
  timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

static std::atomic<uint32_t> thread_cap{0};

void set_cpu_thread_cap(uint32_t cap) { thread_cap.store(cap, std::memory_order_relaxed); }

uint32_t cpu_thread_cap() { return thread_cap.load(std::memory_order_relaxed); }

uint32_t cpu_thread_budget() {
  const uint32_t cpus = affinity_cpus();
  const uint32_t cap = cpu_thread_cap();
  return cap != 0 && cap < cpus ? cap : cpus;
}

// Stored setting (nice + 1) to the nice value of its class: idle 19, below
// normal 10, normal 0.
static int nice_of_setting(uint32_t priority) {
  if (priority > 14) return 19;
  if (priority > 7) return 10;
  return 0;
}

// On Linux PRIO_PROCESS with id 0 sets the calling thread only; threads
// created later inherit it, so the process class is set before any worker
// starts. Failures (raising priority without privilege) are ignored: it is a
// scheduling hint only.
void set_process_priority(uint32_t priority) {
  if (priority == 0) return;
  setpriority(PRIO_PROCESS, 0, nice_of_setting(priority));
}

void set_thread_priority(uint32_t priority) {
  if (priority == 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_of_setting(priority));
}


struct counting_sem {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t count = 0;
};

// Counts above this are dropped, as a semaphore with that maximum would.
static constexpr uint64_t sem_max_count = 0x7FFFFFFF;

counting_sem* sem_create() { return new counting_sem; }

void sem_destroy(counting_sem* s) { delete s; }

void sem_release(counting_sem* s, uint32_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> hold(s->lock);
  s->count += count;
  if (s->count > sem_max_count) s->count = sem_max_count;
  s->wake.notify_all();
}

void sem_wait(counting_sem* s) {
  std::unique_lock<std::mutex> hold(s->lock);
  s->wake.wait(hold, [s] { return s->count > 0; });
  s->count -= 1;
}

// The thread table: slot i holds the thread started with index i. ended and
// status are written by the thread itself under table_lock just before it
// returns, and the end is announced on table_wake.
struct thread_slot {
  pthread_t handle{};
  int (*body)(int) = nullptr;
  int index = 0;
  bool started = false;
  bool ended = false;
  bool excluded = false; // left out of thread_wait_any
  int status = -1;
};

static thread_slot slots[max_workers];
static int started_count = 0;
static std::mutex table_lock;
static std::condition_variable table_wake;

static void* thread_entry(void* arg) {
  thread_slot* slot = static_cast<thread_slot*>(arg);
  int status = slot->body(slot->index);
  std::lock_guard<std::mutex> hold(table_lock);
  slot->status = status;
  slot->ended = true;
  table_wake.notify_all();
  return nullptr;
}

int thread_start(int index, int (*body)(int)) {
  if (index < 0 || index >= max_workers) return EINVAL;
  thread_slot* slot = &slots[index];
  {
    std::lock_guard<std::mutex> hold(table_lock);
    slot->body = body;
    slot->index = index;
    slot->ended = slot->excluded = false;
    slot->status = -1;
  }
  int rc = pthread_create(&slot->handle, nullptr, thread_entry, slot);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> hold(table_lock);
  slot->started = true;
  if (index + 1 > started_count) started_count = index + 1;
  return 0;
}

void thread_exclude_from_wait_any(int index) {
  if (index < 0 || index >= max_workers) return;
  std::lock_guard<std::mutex> hold(table_lock);
  slots[index].excluded = true;
}

// Lowest ended thread that is not excluded; when every started thread has
// ended, the lowest one even if excluded (nothing is left to wait for).
// Called holding table_lock.
static int lowest_ended() {
  int first_ended = -1;
  bool all_ended = true;
  for (int i = 0; i < started_count; ++i) {
    if (!slots[i].started) continue;
    if (!slots[i].ended) {
      all_ended = false;
      continue;
    }
    if (!slots[i].excluded) return i;
    if (first_ended < 0) first_ended = i;
  }
  return all_ended ? first_ended : -1;
}

int thread_wait_any(uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(table_lock);
  int found = lowest_ended();
  while (found < 0) {
    if (table_wake.wait_until(hold, deadline) == std::cv_status::timeout) {
      found = lowest_ended();
      break;
    }
    found = lowest_ended();
  }
  return found;
}

void thread_wait_all() {
  std::unique_lock<std::mutex> hold(table_lock);
  table_wake.wait(hold, [] {
    for (int i = 0; i < started_count; ++i)
      if (slots[i].started && !slots[i].ended) return false;
    return true;
  });
}

int thread_count() {
  std::lock_guard<std::mutex> hold(table_lock);
  return started_count;
}

int thread_exit_status(int index) {
  if (index < 0 || index >= max_workers) return -1;
  std::lock_guard<std::mutex> hold(table_lock);
  return slots[index].started && slots[index].ended ? slots[index].status : -1;
}

void thread_release_all() {
  int count = thread_count();
  for (int i = 0; i < count; ++i) {
    if (!slots[i].started) continue;
    pthread_join(slots[i].handle, nullptr);
    std::lock_guard<std::mutex> hold(table_lock);
    slots[i] = thread_slot{};
  }
  std::lock_guard<std::mutex> hold(table_lock);
  started_count = 0;
}
