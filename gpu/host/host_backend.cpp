// The host backend: a CPU device that runs the kernels of kernels.h, through
// the code paths of host_kernels.h, which write exactly the bodies' results.
// Invariant: every entry of a grid sees the launches of its calling thread in
// the order queued (grid entries are independent, so a slice of entries may
// run several launches while another slice is still on an earlier one); a
// copy of that thread returns only after all of its earlier launches.
// Thread i of a grid serves entry i = block*128 + thread (blocks <= 65535).
#include "gpu/host/host_backend.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/platform.h"
#include "base/util.h"
#include "gpu/host/host_kernels.h"
#include "gpu/host/host_tunables.h"

namespace {

// ---- per calling thread ----------------------------------------------------

struct host_chain;

struct host_stream {
  uint64_t queued = 0; // launches accepted; all three guarded by the pool's lock
  uint64_t done = 0;   // launches finished
  host_chain* open = nullptr; // the chain new launches join, while it is in the pool
};

thread_local int t_pending_error = host_ok;
thread_local std::shared_ptr<host_stream> t_stream;
thread_local bool t_log_on = false;
thread_local std::vector<host_launch_record> t_log;

int fail(int error) {
  t_pending_error = error;
  return error;
}

std::shared_ptr<host_stream> my_stream() {
  if (!t_stream) t_stream = std::make_shared<host_stream>();
  return t_stream;
}

// ---- the device: memory and constants ----------------------------------------

struct host_device {
  std::mutex lock;
  std::map<uintptr_t, size_t> allocations; // base -> bytes
  kv_constants constants{};
  int test_major = -1, test_minor = 0;
  uint64_t test_total_mem = 0;
  uint32_t test_allocs_before_failure = 0; // then test_failing_allocs fail
  uint32_t test_failing_allocs = 0;
};

// The test hook's planned allocation failure: true when this one must fail.
bool planned_failure(host_device& d) {
  std::lock_guard<std::mutex> g(d.lock);
  if (d.test_failing_allocs == 0) return false;
  if (d.test_allocs_before_failure > 0) {
    --d.test_allocs_before_failure;
    return false;
  }
  --d.test_failing_allocs;
  return true;
}

host_device& device0() {
  // Never destroyed: pool threads may still read it while the process exits.
  static host_device* d = new host_device;
  return *d;
}


// True when [p, p + bytes) lies inside one allocation of device 0.
bool is_device_range(const void* p, size_t bytes) {
  host_device& d = device0();
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> g(d.lock);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return false;
  --it;
  return a - it->first <= it->second && bytes <= it->second - (a - it->first);
}

uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// ---- the pool ------------------------------------------------------------------

// Entries per slice, in whole blocks of 128: host_slices_per_thread slices
// per pool thread balance the load when some cores are busy elsewhere (the
// worker's own sieve and CPU confirmation run meanwhile).
uint32_t slice_for(uint32_t items, uint32_t threads) {
  threads = std::max<uint32_t>(threads, 1); // no pool thread: the callers run every slice
  const uint32_t per = items / (threads * host_slices_per_thread) / gpu_threads_per_block * gpu_threads_per_block;
  return std::max<uint32_t>(per, gpu_threads_per_block);
}

// One launch as queued: what it runs and the constants of its launch time.
struct host_launch {
  gpu_kernel kernel;
  host_path path;
  kv_constants constants;
  uint32_t N, shift;
  uint32_t remaining; // slices that have not run it yet (pool lock)
};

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

// ---- the code path -------------------------------------------------------------

// KV_HOST_PATH, read once; an unknown name, or a path this CPU lacks, is
// reported on standard error and the default is used.
host_path default_path() {
  for (host_path p : {host_path_avx2, host_path_bmi2})
    if (host_path_available(p)) return p;
  return host_path_scalar;
}

host_path environment_path() {
  const char* v = std::getenv("KV_HOST_PATH");
  const host_path fallback = default_path();
  if (!v || !*v) return fallback;
  for (int p = 0; p < host_path_count; ++p) {
    if (std::strcmp(v, host_path_name(static_cast<host_path>(p))) != 0) continue;
    if (host_path_available(static_cast<host_path>(p))) return static_cast<host_path>(p);
    break;
  }
  fprintf(stderr, "KV_HOST_PATH=%s: not a path this CPU can run; using %s\n", v, host_path_name(fallback));
  return fallback;
}

std::atomic<int> test_path{-1};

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
    for (threads = 0; threads < n; ++threads) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::exception& e) {
        fprintf(stderr, "%sOnly %u of %u host device threads could be started: %s\n", message_prefix(), threads, n,
                e.what());
        break;
      }
    }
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

struct symbol_slot {
  size_t offset, size;
};

symbol_slot slot_of(gpu_symbol s) {
  switch (s) {
  case sym_d_kmax: return {offsetof(kv_constants, kmax), sizeof(uint64_t)};
  case sym_d_kmin: return {offsetof(kv_constants, kmin), sizeof(uint64_t)};
  case sym_d_nmin: return {offsetof(kv_constants, nmin), sizeof(uint32_t)};
  case sym_d_nmax: return {offsetof(kv_constants, nmax), sizeof(uint32_t)};
  case sym_d_nstep: return {offsetof(kv_constants, nstep), sizeof(uint32_t)};
  case sym_d_kernel_nstep: return {offsetof(kv_constants, kernel_nstep), sizeof(uint32_t)};
  case sym_d_search_proth: return {offsetof(kv_constants, search_proth), sizeof(uint32_t)};
  case sym_d_bbits: return {offsetof(kv_constants, bbits), sizeof(int32_t)};
  case sym_d_mont_nstep: return {offsetof(kv_constants, mont_nstep), sizeof(uint32_t)};
  case sym_d_mont_nstep_small: return {offsetof(kv_constants, mont_nstep_small), sizeof(uint32_t)};
  case sym_d_r0: return {offsetof(kv_constants, r0), sizeof(uint64_t)};
  default: return {0, 0};
  }
}

// Every array a launch touches must hold one entry per grid thread.
// d_start_ns and the check members take the same four arrays.
bool launch_arrays_valid(uint32_t items, const gpu_kernel_args& a) {
  const size_t wide = static_cast<size_t>(items) * sizeof(uint64_t);
  return is_device_range(a.P, wide) && is_device_range(a.Ps, wide) && is_device_range(a.K, wide) &&
         is_device_range(a.factor_found_arr, items);
}

} // namespace

uint32_t host_affinity_threads() { return affinity_cpus(); }

uint32_t host_pool_size() { return cpu_thread_budget(); }

uint32_t host_pool_threads() { return pool().threads; }

host_path host_active_path() {
  static const host_path chosen = environment_path();
  const int forced = test_path.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<host_path>(forced) : chosen;
}

bool host_test_set_path(host_path p) {
  if (p < 0 || p >= host_path_count || !host_path_available(p)) return false;
  test_path.store(p, std::memory_order_relaxed);
  return true;
}

void host_test_clear_path() { test_path.store(-1, std::memory_order_relaxed); }

static char device_note[200] = "no CUDA device";

// The test-only faulty member (host_test_fault_member, KV_HOST_TEST_FAULT).
static std::atomic<int> test_fault_member{-2}; // -2: not yet read from the environment
static thread_local bool t_fault_pending = false;

static int fault_member() {
  int m = test_fault_member.load(std::memory_order_relaxed);
  if (m != -2) return m;
  int from_env = -1;
  if (const char* v = std::getenv("KV_HOST_TEST_FAULT"); v && *v) {
    for (int k = 0; k < gpu_kernel_count; ++k)
      if (std::strcmp(v, rt_kernel_name(static_cast<gpu_kernel>(k))) == 0) from_env = k;
  }
  test_fault_member.compare_exchange_strong(m, from_env, std::memory_order_relaxed);
  return test_fault_member.load(std::memory_order_relaxed);
}

void host_test_fault_member(int member) { test_fault_member.store(member, std::memory_order_relaxed); }
static std::atomic<bool> test_no_device_code{false};

void host_set_device_note(const char* note) { snprintf(device_note, sizeof device_note, "%s", note); }

int host_rt_device_code_check() {
  return test_no_device_code.load(std::memory_order_relaxed) ? fail(host_error_no_kernel_image) : host_ok;
}

const char* host_rt_built_for() { return "the host backend"; }

void host_test_no_device_code(bool on) { test_no_device_code.store(on, std::memory_order_relaxed); }

int host_test_device_count() {
  static const int count = [] {
    const char* v = std::getenv("KV_HOST_TEST_DEVICES");
    const int n = v ? std::atoi(v) : 0;
    return n >= 2 && n <= 8 ? n : 0;
  }();
  return count;
}

// Device 0, or one of the test's further devices, which are device 0 again.
static bool host_device_exists(int device) {
  return device == 0 || (device > 0 && device < host_test_device_count());
}

int host_rt_get_device_properties(gpu_device_props* props, int device) {
  if (!host_device_exists(device)) return fail(host_error_invalid_device);
  if (!props) return fail(host_error_invalid_value);
  host_device& d = device0();
  const uint32_t threads = host_pool_threads();
  *props = gpu_device_props{};
  snprintf(props->name, sizeof props->name, "CPU host backend (%s), %u threads, %s path", device_note, threads,
           host_path_name(host_active_path()));
  std::lock_guard<std::mutex> g(d.lock);
  props->totalGlobalMem = d.test_total_mem ? d.test_total_mem : physical_memory();
  // 2.0 so that the launch rules take the members and sizes of newer devices.
  props->major = d.test_major >= 0 ? d.test_major : 2;
  props->minor = d.test_major >= 0 ? d.test_minor : 0;
  // The batch length follows the threads that run the kernels (the callers'
  // own thread when the pool has none).
  props->multiProcessorCount = static_cast<int>(std::max<uint32_t>(threads, 1));
  return host_ok;
}

int host_rt_get_last_error() {
  const int e = t_pending_error;
  t_pending_error = host_ok;
  return e;
}

const char* host_rt_get_error_string(int error) {
  switch (error) {
  case host_ok: return "no error";
  case host_error_invalid_value: return "invalid argument";
  case host_error_memory_allocation: return "out of memory";
  case host_error_invalid_configuration: return "invalid configuration argument";
  case host_error_invalid_symbol: return "invalid device symbol";
  case host_error_invalid_device_pointer: return "invalid device pointer";
  case host_error_invalid_memcpy_direction: return "invalid copy direction for memcpy";
  case host_error_invalid_device_function: return "invalid device function";
  case host_error_invalid_device: return "invalid device ordinal";
  case host_error_no_kernel_image: return "no kernel image is available for execution on the device";
  case host_error_invalid_resource_handle: return "invalid resource handle";
  case host_error_set_on_active_process: return "cannot set while device is active in this process";
  case host_error_devices_unavailable: return "CUDA-capable device(s) is/are busy or unavailable";
  default: return "unrecognized error code";
  }
}

static std::atomic<int> test_set_device_error{0};
static std::atomic<int> test_flags_error{0};

int host_rt_set_device(int device) {
  if (!host_device_exists(device)) return fail(host_error_invalid_device);
  // Every device is device 0, so every thread is already bound to it.
  const int e = test_set_device_error.load(std::memory_order_relaxed);
  return e != 0 ? fail(e) : host_ok;
}

int host_rt_set_device_flags(unsigned flags) {
  // The CUDA schedule and map flags: any of the low five bits.
  if (flags & ~0x1Fu) return fail(host_error_invalid_value);
  const int e = test_flags_error.load(std::memory_order_relaxed);
  return e != 0 ? fail(e) : host_ok;
}

void host_test_fail_binding(int set_device_error, int flags_error) {
  test_set_device_error.store(set_device_error, std::memory_order_relaxed);
  test_flags_error.store(flags_error, std::memory_order_relaxed);
}

int host_rt_malloc(void** where, size_t bytes) {
  if (!where) return fail(host_error_invalid_value);
  *where = nullptr;
  host_device& d = device0();
  if (planned_failure(d)) return fail(host_error_memory_allocation);
  // 64-byte alignment: whole cache lines per slice, as device memory is aligned.
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  if (rounded < bytes) return fail(host_error_memory_allocation);
  void* p = std::aligned_alloc(64, rounded);
  if (!p) return fail(host_error_memory_allocation);
  std::lock_guard<std::mutex> g(d.lock);
  d.allocations[reinterpret_cast<uintptr_t>(p)] = bytes;
  *where = p;
  return host_ok;
}

void host_rt_free(void* p) {
  if (!p) return;
  // As cudaFree synchronises, the memory is released only after the
  // calling thread's queued kernels, which may still use it, have run.
  pool().wait_for(*my_stream());
  host_device& d = device0();
  {
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it == d.allocations.end()) {
      fail(host_error_invalid_device_pointer);
      return;
    }
    d.allocations.erase(it);
  }
  std::free(p);
}

// The calling thread's own stream, or null.
static bool own_stream(gpu_stream stream) { return !stream || stream == my_stream().get(); }

int host_rt_stream_create(gpu_stream* stream) {
  if (!stream) return fail(host_error_invalid_value);
  *stream = my_stream().get();
  return host_ok;
}

void host_rt_stream_destroy(gpu_stream stream) {
  if (!own_stream(stream)) fail(host_error_invalid_resource_handle);
}

int host_rt_host_alloc(void** where, size_t bytes) {
  if (!where) return fail(host_error_invalid_value);
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  *where = rounded < bytes ? nullptr : std::aligned_alloc(64, rounded);
  return *where ? host_ok : fail(host_error_memory_allocation);
}

void host_rt_host_free(void* p) { std::free(p); }

int host_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  pool().wait_for(*my_stream());
  if (kind != copy_host_to_device && kind != copy_device_to_host) return fail(host_error_invalid_memcpy_direction);
  if (bytes == 0) return host_ok;
  if (!dst || !src) return fail(host_error_invalid_value);
  const void* device_side = kind == copy_host_to_device ? dst : src;
  if (!is_device_range(device_side, bytes)) return fail(host_error_invalid_value);
  std::memcpy(dst, src, bytes);
  if (kind == copy_device_to_host && t_fault_pending) {
    static_cast<uint8_t*>(dst)[0] ^= 1;
    t_fault_pending = false;
  }
  return host_ok;
}

int host_rt_memcpy_to_symbol(gpu_symbol symbol, const void* src, size_t bytes, gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  const symbol_slot s = slot_of(symbol);
  if (s.size == 0) return fail(host_error_invalid_symbol);
  if (!src || bytes > s.size) return fail(host_error_invalid_value);
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  std::memcpy(reinterpret_cast<char*>(&d.constants) + s.offset, src, bytes);
  return host_ok;
}

int host_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  if (kernel < 0 || kernel >= gpu_kernel_count) return fail(host_error_invalid_device_function);
  if (blocks == 0 || blocks > host_max_blocks) return fail(host_error_invalid_configuration);
  const uint32_t items = blocks * gpu_threads_per_block;
  if (!launch_arrays_valid(items, args)) return fail(host_error_invalid_value);
  host_launch l{};
  l.kernel = kernel;
  l.path = host_active_path();
  // The launch takes the constants as they are now, as a CUDA launch sees
  // every constant write made before it.
  l.constants = host_test_constants();
  l.N = args.N;
  l.shift = args.shift;
  if (t_log_on) t_log.push_back({kernel, blocks, args.N, args.shift});
  if (kernel == fault_member()) t_fault_pending = true;
  pool().submit(my_stream(), l, args, items);
  return host_ok;
}

void host_test_set_device(int major, int minor, uint64_t total_mem) {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  d.test_major = major;
  d.test_minor = minor;
  d.test_total_mem = total_mem;
}

void host_test_fail_allocations(uint32_t after, uint32_t count) {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  d.test_allocs_before_failure = after;
  d.test_failing_allocs = count;
}

size_t host_test_live_allocations() {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  return d.allocations.size();
}

void host_test_log_launches(bool on) {
  t_log_on = on;
  t_log.clear();
}

std::vector<host_launch_record> host_test_take_launch_log() {
  std::vector<host_launch_record> out;
  out.swap(t_log);
  return out;
}

kv_constants host_test_constants() {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  return d.constants;
}
