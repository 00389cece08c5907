// The host device's thread pool (host_pool.h): chains of launches, slices
// of a grid's entries, and the threads that run them.
#include "gpu/host/host_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/threads.h"
#include "gpu/host/host_tunables.h"

// Consecutive launches of one stream on the same four arrays and grid. Each
// entry of a grid is independent of every other, so a slice of entries can
// be taken through every queued launch in a row (d_start_ns and all check
// calls of a batch in one pass, in cache) while other slices lag behind;
// only each slice's own order matters. Launches are appended while it runs
// (until a launch with other arrays, or its capacity, starts a new chain);
// it leaves the pool as soon as every launch it has is done.
struct host_chain {
  static constexpr uint32_t capacity = 256;
  std::shared_ptr<host_stream> stream;
  gpu_kernel_args arrays; // P, Ps, K, factor_found_arr (N and shift per launch)
  uint32_t items = 0, slice = 0, slices = 0;
  host_launch launches[capacity];
  std::atomic<uint32_t> count{0}; // launches published (each written before its release store)
  // All below under the pool lock.
  uint32_t completed = 0;         // launches every slice has run
  bool runnable = true;            // false while the stream's previous chain runs
  std::vector<uint32_t> progress; // per slice: launches it has run
  std::vector<uint32_t> ready;    // slices not claimed that have launches to run
  std::vector<uint32_t> idle;     // slices not claimed that have run every launch
};

namespace {

// Entries per slice, in whole blocks of 128: host_slices_per_thread slices
// per pool thread balance the load when some cores are busy elsewhere (the
// worker's own sieve and CPU confirmation run meanwhile).
uint32_t slice_for(uint32_t items, uint32_t threads) {
  threads = std::max<uint32_t>(threads, 1); // no pool thread: the callers run every slice
  const uint32_t per = items / (threads * host_slices_per_thread) / gpu_threads_per_block * gpu_threads_per_block;
  return std::max<uint32_t>(per, gpu_threads_per_block);
}


// Runs launches [from, to) of a chain on slice j.
void run_slice(const host_chain& ch, uint32_t j, uint32_t from, uint32_t to) {
  const uint32_t a = j * ch.slice;
  const uint32_t b = std::min(ch.items, a + ch.slice);
  for (uint32_t l = from; l < to; ++l) {
    const host_launch& L = ch.launches[l];
    gpu_kernel_args g = ch.arrays;
    g.N = L.N;
    g.shift = L.shift;
    // A local copy of the constants: the stores to K cannot alias it, so the
    // compiler keeps the values in registers across the loops.
    const kv_constants c = L.constants;
    host_run_path(L.path, L.kernel, c, g, a, b);
  }
}

// The pool: every thread claims a ready slice of the oldest runnable chain,
// runs it through every launch queued so far, and puts it back. A launch is
// done when its last slice has run it; the stream counts it then, in order,
// because every slice runs the launches of its chain in order. A chain of a
// stream becomes runnable when the stream's previous chain is done.
// When the system refuses a thread (a process or thread limit), the pool
// keeps the threads it got, even none: each caller then runs its own
// stream's slices while it waits for them (wait_for), so every launch still
// runs, on fewer CPUs.
struct host_pool {
  explicit host_pool(uint32_t n) {
    threads = start_threads(0, n, "host device threads", [this](uint32_t) { std::thread([this] { serve(); }).detach(); });
  }

  // Queues one launch of the calling thread's stream.
  void submit(const std::shared_ptr<host_stream>& stream, const host_launch& launch, const gpu_kernel_args& arrays,
              uint32_t items) {
    std::lock_guard<std::mutex> g(lock);
    ++stream->queued;
    host_chain* ch = stream->open;
    if (!ch || ch->items != items || !same_arrays(ch->arrays, arrays) ||
        ch->count.load(std::memory_order_relaxed) == host_chain::capacity) {
      // The stream's chain, if still in the pool, is unfinished: the new one
      // waits for it.
      auto fresh = std::make_shared<host_chain>();
      fresh->stream = stream;
      fresh->arrays = arrays;
      fresh->items = items;
      fresh->slice = slice_for(items, threads);
      fresh->slices = (items + fresh->slice - 1) / fresh->slice;
      fresh->progress.assign(fresh->slices, 0);
      fresh->ready.reserve(fresh->slices);
      fresh->idle.reserve(fresh->slices);
      for (uint32_t j = fresh->slices; j-- > 0;) fresh->idle.push_back(j);
      fresh->runnable = ch == nullptr;
      chains.push_back(fresh);
      stream->open = fresh.get();
      ch = fresh.get();
    }
    const uint32_t l = ch->count.load(std::memory_order_relaxed);
    ch->launches[l] = launch;
    ch->launches[l].remaining = ch->slices;
    ch->count.store(l + 1, std::memory_order_release);
    // Every slice that had run everything has work again. One sleeping
    // thread is woken here, and it wakes the others (wake_others): waking
    // every pool thread cost the submitting worker a wake-up each, about a
    // sixth of its time on a narrow n range, while the pool waited for it.
    if (!ch->idle.empty()) {
      ch->ready.insert(ch->ready.end(), ch->idle.rbegin(), ch->idle.rend());
      ch->idle.clear();
      if (ch->runnable && sleeping > 0) work_cv.notify_one();
    }
  }

  // Until every launch of stream s is done. Meanwhile the caller runs ready
  // slices of its own stream's chains itself: it would only sleep otherwise,
  // and the batch's last slices then end sooner.
  void wait_for(const host_stream& s) {
    std::unique_lock<std::mutex> g(lock);
    while (s.done != s.queued) {
      std::shared_ptr<host_chain> ch;
      uint32_t j = 0;
      if (claim(&s, ch, j)) {
        run_claimed(g, ch, j);
        continue;
      }
      done_cv.wait(g);
    }
  }

  // True when every launch of stream s is done (no wait).
  bool done(const host_stream& s) {
    std::lock_guard<std::mutex> g(lock);
    return s.done == s.queued;
  }

  uint32_t threads = 0; // started; written only by the constructor

private:
  static bool same_arrays(const gpu_kernel_args& a, const gpu_kernel_args& b) {
    return a.P == b.P && a.Ps == b.Ps && a.K == b.K && a.factor_found_arr == b.factor_found_arr;
  }

  // Lock held: a ready slice of the oldest runnable chain (of stream only,
  // when given), claimed.
  bool claim(const host_stream* only, std::shared_ptr<host_chain>& out, uint32_t& slice) {
    for (const auto& ch : chains) {
      if (!ch->runnable || ch->ready.empty() || (only && ch->stream.get() != only)) continue;
      slice = ch->ready.back();
      ch->ready.pop_back();
      out = ch;
      return true;
    }
    return false;
  }

  void serve() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      std::shared_ptr<host_chain> ch;
      uint32_t j = 0;
      if (!claim(nullptr, ch, j)) {
        ++sleeping;
        work_cv.wait(g);
        --sleeping;
        continue;
      }
      wake_others();
      run_claimed(g, ch, j);
    }
  }

  // Lock held, by a pool thread that has just claimed a slice: the threads
  // still asleep are woken when slices are left for them. A submission
  // wakes one thread only, so work that more threads could share reaches
  // them through the first one to claim a slice of it; a thread woken for a
  // slice that another took first goes back to sleep, and the one that took
  // it has woken the rest.
  void wake_others() {
    if (sleeping == 0) return;
    for (const auto& ch : chains) {
      if (ch->runnable && !ch->ready.empty()) {
        work_cv.notify_all();
        return;
      }
    }
  }

  // Lock held on entry and on return: slice j of ch, claimed, runs every
  // launch queued so far without the lock.
  void run_claimed(std::unique_lock<std::mutex>& g, const std::shared_ptr<host_chain>& ch, uint32_t j) {
    const uint32_t from = ch->progress[j];
    const uint32_t to = ch->count.load(std::memory_order_acquire);
    g.unlock();
    run_slice(*ch, j, from, to);
    g.lock();
    finish(*ch, j, from, to);
  }

  // Lock held: slice j has run launches [from, to). Taking the lock orders
  // its stores before the stream counts a launch done and a copy reads them.
  void finish(host_chain& ch, uint32_t j, uint32_t from, uint32_t to) {
    ch.progress[j] = to;
    bool any_done = false;
    for (uint32_t l = from; l < to; ++l) {
      if (--ch.launches[l].remaining == 0) {
        ++ch.completed;
        ++ch.stream->done;
        any_done = true;
      }
    }
    if (to < ch.count.load(std::memory_order_relaxed))
      ch.ready.push_back(j);
    else
      ch.idle.push_back(j);
    if (!any_done) return;
    done_cv.notify_all();
    if (ch.completed == ch.count.load(std::memory_order_relaxed)) retire(ch);
  }

  // Lock held: a chain whose launches are all done leaves the pool (no slice
  // of it is claimed then), and the next chain of its stream may run.
  void retire(host_chain& ch) {
    if (ch.stream->open == &ch) ch.stream->open = nullptr;
    for (auto it = chains.begin(); it != chains.end(); ++it) {
      if (it->get() != &ch) continue;
      const std::shared_ptr<host_chain> keep = *it; // ch lives until this returns
      chains.erase(it);
      for (const auto& next : chains) {
        if (next->stream != keep->stream) continue;
        next->runnable = true;
        if (!next->ready.empty() && sleeping > 0) work_cv.notify_all();
        break;
      }
      return;
    }
  }

  std::mutex lock;
  std::condition_variable work_cv, done_cv;
  std::deque<std::shared_ptr<host_chain>> chains; // oldest first
  uint32_t sleeping = 0;
};

host_pool& pool() {
  // Never destroyed: its detached threads outlive static destruction at exit.
  static host_pool* p = new host_pool(host_pool_size());
  return *p;
}


} // namespace

void host_pool_submit(const std::shared_ptr<host_stream>& stream, const host_launch& launch,
                      const gpu_kernel_args& arrays, uint32_t items) {
  pool().submit(stream, launch, arrays, items);
}

void host_pool_wait_for(const host_stream& s) { pool().wait_for(s); }

bool host_pool_stream_done(const host_stream& s) { return pool().done(s); }

uint32_t host_pool_size() { return cpu_thread_budget(); }

uint32_t host_pool_threads() { return pool().threads; }
