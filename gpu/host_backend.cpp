// The host backend: a CPU device that runs the kernel bodies of kernels.h.
// Invariant: launches of one calling thread run in the order queued, one
// launch at a time across the pool, each split into slices of whole blocks;
// a copy of that thread returns only after all of its earlier launches.
// Thread i of a grid serves entry i = block*128 + thread (blocks <= 65535).
#include "gpu/host_backend.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "gpu/kernels.h"

namespace {

// ---- per calling thread ----------------------------------------------------

struct host_stream {
  uint64_t queued = 0; // launches accepted; both guarded by the pool's lock
  uint64_t done = 0;   // launches finished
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

struct host_task {
  gpu_kernel kernel;
  kv_constants constants;
  gpu_kernel_args args;
  uint32_t items; // grid threads = blocks * 128
  uint32_t slice; // entries per claim, a multiple of 128
  std::shared_ptr<host_stream> stream;
  std::atomic<uint32_t> next{0};     // first entry not yet claimed
  std::atomic<uint32_t> finished{0}; // entries done
};

template <gpu_kernel member> void run_check_slice(const host_task& t, uint32_t a, uint32_t b) {
  // A local copy of the constants: the stores to K cannot alias it, so the
  // compiler keeps the values in registers across the loop.
  const kv_constants c = t.constants;
  const gpu_kernel_args g = t.args;
  for (uint32_t i = a; i < b; ++i)
    d_check_more_ns_body<member>(c, i, g.P, g.Ps, g.K, g.N, g.factor_found_arr, g.shift);
}

void run_start_slice(const host_task& t, uint32_t a, uint32_t b) {
  const kv_constants c = t.constants;
  const gpu_kernel_args g = t.args;
  for (uint32_t i = a; i < b; ++i)
    d_start_ns_body(c, i, g.P, g.Ps, g.K, g.factor_found_arr);
}

void run_slice(const host_task& t, uint32_t a, uint32_t b) {
  switch (t.kernel) {
  case kern_d_start_ns: run_start_slice(t, a, b); break;
  case kern_d_check_more_ns: run_check_slice<kern_d_check_more_ns>(t, a, b); break;
  case kern_d_check_more_ns_small_kmax: run_check_slice<kern_d_check_more_ns_small_kmax>(t, a, b); break;
  case kern_d_check_more_ns_32: run_check_slice<kern_d_check_more_ns_32>(t, a, b); break;
  case kern_d_check_more_ns_24: run_check_slice<kern_d_check_more_ns_24>(t, a, b); break;
  case kern_d_check_more_ns_32_24: run_check_slice<kern_d_check_more_ns_32_24>(t, a, b); break;
  case kern_d_check_more_ns_small_kmax_fermi:
    run_check_slice<kern_d_check_more_ns_small_kmax_fermi>(t, a, b);
    break;
  case kern_d_check_more_ns_32_fermi: run_check_slice<kern_d_check_more_ns_32_fermi>(t, a, b); break;
  default: break;
  }
}

// One launch is active at a time and every pool thread claims slices of it;
// the thread that finishes the last slice activates the next queued launch
// and wakes the pool once. Executing launches in queue order keeps each
// stream in order without any per-stream bookkeeping in the threads.
struct host_pool {
  explicit host_pool(uint32_t n) : threads(n) {
    for (uint32_t i = 0; i < n; ++i)
      std::thread([this] { serve(); }).detach();
  }

  void submit(std::shared_ptr<host_task> t) {
    std::lock_guard<std::mutex> g(lock);
    ++t->stream->queued;
    if (active) {
      waiting.push_back(std::move(t));
      return;
    }
    activate(std::move(t));
  }

  void wait_for(const host_stream& s) {
    std::unique_lock<std::mutex> g(lock);
    done_cv.wait(g, [&] { return s.done == s.queued; });
  }

  uint32_t threads;

private:
  void activate(std::shared_ptr<host_task> t) { // lock held
    active = std::move(t);
    ++generation;
    work_cv.notify_all();
  }

  void serve() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<host_task> t;
      {
        std::unique_lock<std::mutex> g(lock);
        work_cv.wait(g, [&] { return active && generation != seen; });
        seen = generation;
        t = active;
      }
      work_on(*t);
    }
  }

  void work_on(host_task& t) {
    for (;;) {
      const uint32_t a = t.next.fetch_add(t.slice, std::memory_order_relaxed);
      if (a >= t.items) return;
      const uint32_t b = std::min(t.items, a + t.slice);
      run_slice(t, a, b);
      // acq_rel: the finishing thread sees every slice's stores before the
      // stream counts the launch as done (and a copy may read the results).
      if (t.finished.fetch_add(b - a, std::memory_order_acq_rel) + (b - a) == t.items) complete(t);
    }
  }

  void complete(host_task& t) {
    std::lock_guard<std::mutex> g(lock);
    ++t.stream->done;
    active.reset();
    if (!waiting.empty()) {
      std::shared_ptr<host_task> next = std::move(waiting.front());
      waiting.pop_front();
      activate(std::move(next));
    }
    done_cv.notify_all();
  }

  std::mutex lock;
  std::condition_variable work_cv, done_cv;
  std::shared_ptr<host_task> active;
  std::deque<std::shared_ptr<host_task>> waiting;
  uint64_t generation = 0;
};

host_pool& pool() {
  // Never destroyed: its detached threads outlive static destruction at exit.
  static host_pool* p = new host_pool(host_affinity_threads());
  return *p;
}

// About four slices per pool thread balance the load when some cores are
// busy elsewhere (the worker's own CPU confirmation runs meanwhile).
uint32_t slice_for(uint32_t items, uint32_t threads) {
  const uint32_t per = items / (threads * 4) / gpu_threads_per_block * gpu_threads_per_block;
  return std::max<uint32_t>(per, gpu_threads_per_block);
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

uint32_t host_affinity_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t host_pool_threads() { return pool().threads; }

int host_rt_get_device_properties(gpu_device_props* props, int device) {
  if (device != 0) return fail(host_error_invalid_device);
  if (!props) return fail(host_error_invalid_value);
  host_device& d = device0();
  const uint32_t threads = host_pool_threads();
  *props = gpu_device_props{};
  snprintf(props->name, sizeof props->name, "CPU host backend (no CUDA device), %u threads", threads);
  std::lock_guard<std::mutex> g(d.lock);
  props->totalGlobalMem = d.test_total_mem ? d.test_total_mem : physical_memory();
  // 2.0 so that the launch rules take the members and sizes of newer devices.
  props->major = d.test_major >= 0 ? d.test_major : 2;
  props->minor = d.test_major >= 0 ? d.test_minor : 0;
  props->multiProcessorCount = static_cast<int>(threads);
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
  default: return "unrecognized error code";
  }
}

int host_rt_set_device(int device) {
  // Only device 0 exists, so every thread is already bound to it.
  return device == 0 ? host_ok : fail(host_error_invalid_device);
}

int host_rt_set_device_flags(unsigned flags) {
  // The CUDA schedule and map flags: any of the low five bits.
  if (flags & ~0x1Fu) return fail(host_error_invalid_value);
  return host_ok;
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

int host_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind) {
  pool().wait_for(*my_stream());
  if (kind != copy_host_to_device && kind != copy_device_to_host) return fail(host_error_invalid_memcpy_direction);
  if (bytes == 0) return host_ok;
  if (!dst || !src) return fail(host_error_invalid_value);
  const void* device_side = kind == copy_host_to_device ? dst : src;
  if (!is_device_range(device_side, bytes)) return fail(host_error_invalid_value);
  std::memcpy(dst, src, bytes);
  return host_ok;
}

int host_rt_memcpy_to_symbol(gpu_symbol symbol, const void* src, size_t bytes) {
  const symbol_slot s = slot_of(symbol);
  if (s.size == 0) return fail(host_error_invalid_symbol);
  if (!src || bytes > s.size) return fail(host_error_invalid_value);
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  std::memcpy(reinterpret_cast<char*>(&d.constants) + s.offset, src, bytes);
  return host_ok;
}

int host_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args) {
  if (kernel < 0 || kernel >= gpu_kernel_count) return fail(host_error_invalid_device_function);
  if (blocks == 0 || blocks > host_max_blocks) return fail(host_error_invalid_configuration);
  const uint32_t items = blocks * gpu_threads_per_block;
  if (!launch_arrays_valid(items, args)) return fail(host_error_invalid_value);
  host_pool& p = pool();
  auto t = std::make_shared<host_task>();
  t->kernel = kernel;
  // The launch takes the constants as they are now, as a CUDA launch sees
  // every constant write made before it.
  t->constants = host_test_constants();
  t->args = args;
  t->items = items;
  t->slice = slice_for(items, p.threads);
  t->stream = my_stream();
  if (t_log_on) t_log.push_back({kernel, blocks, args.N, args.shift});
  p.submit(std::move(t));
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
