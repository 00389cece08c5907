// The host backend: a CPU device that runs the kernels of kernels.h, through
// the code paths of host_kernels.h, which write exactly the bodies' results;
// this file holds the device (memory, test hooks) and each
// calling thread's queue, host_pool.cpp the threads that run the launches.
// Invariant: every entry of a grid sees the launches of its calling thread in
// the order queued (grid entries are independent, so a slice of entries may
// run several launches while another slice is still on an earlier one); a
// copy of that thread returns only after all of its earlier launches.
// Thread i of a grid serves entry i = block*128 + thread (blocks <= 65535).
// As strict as CUDA where CUDA is strict: the null stream is a queue of its
// own, not ordered with the thread's stream, whose launches run only when it
// is waited for (the latest a GPU may run them, so a missing order shows in
// every run); a launch past its arrays faults the device (illegal address);
// and a fault is sticky: every later call fails with it until the device is
// reset (the process ends).
#include "gpu/host/host_backend.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/platform.h"
#include "base/util.h"
#include "gpu/host/host_kernels.h"
#include "gpu/host/host_pool.h"

namespace {

// ---- per calling thread ----------------------------------------------------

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

// The null stream of the calling thread: its launches wait here, unrun,
// until the null stream is waited for (a copy on it, a free, a query).
struct deferred_launch {
  host_launch launch;
  gpu_kernel_args args;
  uint32_t items;
};
thread_local std::shared_ptr<host_stream> t_legacy;
thread_local std::vector<deferred_launch> t_deferred;

std::shared_ptr<host_stream> legacy_stream() {
  if (!t_legacy) t_legacy = std::make_shared<host_stream>();
  return t_legacy;
}

// Runs the null stream's launches and waits for them.
void finish_legacy() {
  if (t_deferred.empty() && !t_legacy) return;
  const std::shared_ptr<host_stream> s = legacy_stream();
  for (const deferred_launch& d : t_deferred) host_pool_submit(s, d.launch, d.args, d.items);
  t_deferred.clear();
  host_pool_wait_for(*s);
}

// The stream a call names: null is the thread's null stream.
bool is_null(gpu_stream stream) { return stream == nullptr; }

// ---- faults: sticky errors of the device -------------------------------------
// `sticky` is the error every call returns once the device has faulted.
// `armed` is a fault of a launch already accepted: as on a GPU, it shows at
// the next call that waits for the device (a copy, a free, a query), and then
// becomes sticky; launches accepted meanwhile never run.
std::atomic<int> g_sticky{host_ok};
std::atomic<int> g_armed{host_ok};
// The test hook's planned fault: at the launch that brings the count to 0.
std::atomic<int> g_inject_error{host_ok};
std::atomic<int64_t> g_inject_countdown{-1};

int sticky_error() { return g_sticky.load(std::memory_order_acquire); }

// At a waiting point: an armed fault becomes the sticky error.
int surface_fault() {
  const int armed = g_armed.load(std::memory_order_acquire);
  if (armed != host_ok) {
    int expected = host_ok;
    g_sticky.compare_exchange_strong(expected, armed, std::memory_order_acq_rel);
  }
  return sticky_error();
}

void arm_fault(int error) {
  int expected = host_ok;
  g_armed.compare_exchange_strong(expected, error, std::memory_order_acq_rel);
}

// ---- the device: memory ----------------------------------------------------

struct host_device {
  std::mutex lock;
  std::map<uintptr_t, size_t> allocations; // base -> bytes
  int test_major = -1, test_minor = 0;
  int test_resident_threads = 0;
  uint64_t test_total_mem = 0;
  uint32_t test_allocs_before_failure = 0; // then test_failing_allocs fail
  uint32_t test_failing_allocs = 0;
  uint32_t test_failing_host_allocs = 0;
};

// The test hook's planned allocation failure: true when this one must fail.
// KV_HOST_TEST_FAIL_ALLOCS = N plans N failures from the first allocation
// of a whole program (read at its first allocation).
bool planned_failure(host_device& d) {
  static const bool from_env = [&d] {
    if (const char* v = std::getenv("KV_HOST_TEST_FAIL_ALLOCS"); v && *v) {
      std::lock_guard<std::mutex> g(d.lock);
      d.test_failing_allocs = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    }
    return true;
  }();
  (void)from_env;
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

// Every array a launch touches must hold one entry per grid thread.
// d_start_ns and the check members take the same four arrays.
bool launch_arrays_valid(uint32_t items, const gpu_kernel_args& a) {
  const size_t wide = static_cast<size_t>(items) * sizeof(uint64_t);
  return is_device_range(a.P, wide) && is_device_range(a.Ps, wide) && is_device_range(a.K, wide) &&
         is_device_range(a.factor_found_arr, items);
}

} // namespace

uint32_t host_affinity_threads() { return affinity_cpus(); }

static char device_note[200] = "no CUDA device";

// The test-only faulty member (host_test_fault_member, KV_HOST_TEST_FAULT),
// packed as member * 8 + mode so that one atomic holds both.
static std::atomic<int> test_fault_member{-2}; // -2: not yet read from the environment
static thread_local host_fault_mode t_fault_pending = host_fault_none;

struct fault_plan {
  int member;
  host_fault_mode mode;
};

static int pack_fault(int member, host_fault_mode mode) { return member < 0 ? -1 : member * 8 + mode; }

// KV_HOST_TEST_FAULT: a member's name, then ":no_flags" or ":block1" for
// those modes (without, its first flag byte is wrong).
static int fault_from_env() {
  const char* v = std::getenv("KV_HOST_TEST_FAULT");
  if (!v || !*v) return -1;
  const char* colon = std::strchr(v, ':');
  const size_t len = colon ? static_cast<size_t>(colon - v) : std::strlen(v);
  host_fault_mode mode = host_fault_flip_first;
  if (colon && std::strcmp(colon + 1, "no_flags") == 0) mode = host_fault_no_flags;
  if (colon && std::strcmp(colon + 1, "block1") == 0) mode = host_fault_block1;
  for (int k = 0; k < gpu_kernel_count; ++k) {
    const char* name = rt_kernel_name(static_cast<gpu_kernel>(k));
    if (std::strlen(name) == len && std::strncmp(v, name, len) == 0) return pack_fault(k, mode);
  }
  return -1;
}

static fault_plan fault_member() {
  int m = test_fault_member.load(std::memory_order_relaxed);
  if (m == -2) {
    test_fault_member.compare_exchange_strong(m, fault_from_env(), std::memory_order_relaxed);
    m = test_fault_member.load(std::memory_order_relaxed);
  }
  if (m < 0) return {-1, host_fault_none};
  return {m / 8, static_cast<host_fault_mode>(m % 8)};
}

void host_test_fault_member(int member, host_fault_mode mode) {
  test_fault_member.store(pack_fault(member, mode), std::memory_order_relaxed);
}

// KV_HOST_TEST_STICKY = "error@launches": the device faults with that error
// at that launch (counted from 1 over every thread), read at the first launch.
static bool planned_fault() {
  static const bool from_env = [] {
    if (const char* v = std::getenv("KV_HOST_TEST_STICKY"); v && *v) {
      int error = 0;
      long long at = 0;
      if (std::sscanf(v, "%d@%lld", &error, &at) == 2 && error != 0 && at > 0) host_test_inject_fault(error, at - 1);
    }
    return true;
  }();
  (void)from_env;
  if (g_inject_countdown.load(std::memory_order_relaxed) < 0) return false;
  return g_inject_countdown.fetch_sub(1, std::memory_order_acq_rel) == 0;
}

void host_test_inject_fault(int error, int64_t after_launches) {
  g_inject_error.store(error, std::memory_order_relaxed);
  g_inject_countdown.store(error == host_ok ? -1 : after_launches, std::memory_order_release);
}

void host_test_reset_device() {
  finish_legacy();
  host_test_inject_fault(host_ok, -1);
  g_armed.store(host_ok, std::memory_order_release);
  g_sticky.store(host_ok, std::memory_order_release);
  t_pending_error = host_ok;
}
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
  // Sized as a device of 2048 resident threads per multiprocessor, the
  // batches the host device has always had (2048 per CPU).
  props->maxThreadsPerMultiProcessor = d.test_resident_threads > 0 ? d.test_resident_threads : 2048;
  return host_ok;
}

int host_rt_get_last_error() {
  const int e = t_pending_error;
  t_pending_error = host_ok;
  // A sticky error is never cleared.
  if (const int s = sticky_error()) return s;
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
  case host_error_ecc_uncorrectable: return "uncorrectable ECC error encountered";
  case host_error_not_ready: return "device not ready";
  case host_error_illegal_address: return "an illegal memory access was encountered";
  case host_error_launch_timeout: return "the launch timed out and was terminated";
  case host_error_launch_failure: return "unspecified launch failure";
  default: return "unrecognized error code";
  }
}

static std::atomic<int> test_set_device_error{0};
static std::atomic<int> test_flags_error{0};

int host_rt_set_device(int device) {
  if (!host_device_exists(device)) return fail(host_error_invalid_device);
  if (const int s = sticky_error()) return fail(s);
  // Every device is device 0, so every thread is already bound to it.
  const int e = test_set_device_error.load(std::memory_order_relaxed);
  return e != 0 ? fail(e) : host_ok;
}

int host_rt_set_device_flags(unsigned flags) {
  // The CUDA schedule and map flags: any of the low five bits.
  if (flags & ~0x1Fu) return fail(host_error_invalid_value);
  if (const int s = sticky_error()) return fail(s);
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
  if (const int s = sticky_error()) return fail(s);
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
  // calling thread's queued kernels, which may still use it, have run. After
  // a fault it is released all the same (the process is ending), and the
  // fault is reported.
  finish_legacy();
  host_pool_wait_for(*my_stream());
  if (const int s = surface_fault()) fail(s);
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
  if (const int s = sticky_error()) {
    *stream = nullptr;
    return fail(s);
  }
  *stream = my_stream().get();
  return host_ok;
}

void host_rt_stream_destroy(gpu_stream stream) {
  if (!own_stream(stream)) fail(host_error_invalid_resource_handle);
}

int host_rt_stream_query(gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  if (const int s = surface_fault()) return fail(s);
  if (is_null(stream)) {
    // Asking runs the null stream's launches, as a GPU would have by now.
    if (!t_deferred.empty()) finish_legacy();
    return host_ok;
  }
  if (!host_pool_stream_done(*my_stream())) return host_error_not_ready;
  return surface_fault() ? fail(sticky_error()) : host_ok;
}

int host_rt_host_alloc(void** where, size_t bytes) {
  if (!where) return fail(host_error_invalid_value);
  if (const int s = sticky_error()) {
    *where = nullptr;
    return fail(s);
  }
  {
    host_device& d = device0();
    std::lock_guard<std::mutex> g(d.lock);
    if (d.test_failing_host_allocs > 0) {
      --d.test_failing_host_allocs;
      *where = nullptr;
      return fail(host_error_memory_allocation);
    }
  }
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  *where = rounded < bytes ? nullptr : std::aligned_alloc(64, rounded);
  return *where ? host_ok : fail(host_error_memory_allocation);
}

void host_rt_host_free(void* p) { std::free(p); }

int host_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  if (const int s = sticky_error()) return fail(s);
  // A copy waits for its own stream only: the null stream's launches are
  // not ordered with the thread's stream, and the other way round.
  if (is_null(stream))
    finish_legacy();
  else
    host_pool_wait_for(*my_stream());
  if (const int s = surface_fault()) return fail(s);
  if (kind != copy_host_to_device && kind != copy_device_to_host) return fail(host_error_invalid_memcpy_direction);
  if (bytes == 0) return host_ok;
  if (!dst || !src) return fail(host_error_invalid_value);
  const void* device_side = kind == copy_host_to_device ? dst : src;
  if (!is_device_range(device_side, bytes)) return fail(host_error_invalid_value);
  std::memcpy(dst, src, bytes);
  if (kind == copy_device_to_host && t_fault_pending != host_fault_none) {
    // The faulty member's wrong flag: the first byte, or the first byte of
    // block 1 (when the copy reaches it).
    const size_t at = t_fault_pending == host_fault_block1 ? gpu_threads_per_block : 0;
    if (bytes > at) {
      static_cast<uint8_t*>(dst)[at] ^= 1;
      t_fault_pending = host_fault_none;
    }
  }
  return host_ok;
}

int host_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream) {
  if (!own_stream(stream)) return fail(host_error_invalid_resource_handle);
  if (const int s = sticky_error()) return fail(s);
  if (kernel < 0 || kernel >= gpu_kernel_count) return fail(host_error_invalid_device_function);
  if (blocks == 0 || blocks > host_max_blocks) return fail(host_error_invalid_configuration);
  const uint32_t items = blocks * gpu_threads_per_block;
  // From here on the launch is accepted, as a GPU accepts it before it runs;
  // its faults show at the next wait.
  if (t_log_on) t_log.push_back({kernel, blocks, args.N, args.shift, args.constants});
  // A grid past its arrays (or arrays not in device memory) reads or writes
  // outside them: on a GPU an illegal address, which ends the context.
  if (!launch_arrays_valid(items, args)) arm_fault(host_error_illegal_address);
  if (planned_fault()) arm_fault(g_inject_error.load(std::memory_order_relaxed));
  // After a fault nothing more runs.
  if (g_armed.load(std::memory_order_acquire) != host_ok) return host_ok;
  const fault_plan fp = fault_member();
  if (kernel == fp.member) {
    // The faulty member: writes no flags at all (it does not run), or a
    // wrong flag shows in the next copy back.
    if (fp.mode == host_fault_no_flags) return host_ok;
    t_fault_pending = fp.mode;
  }
  host_launch l{};
  l.kernel = kernel;
  l.path = host_active_path();
  // The launch keeps the constants it was queued with, as a kernel
  // parameter on a GPU.
  l.constants = args.constants;
  l.N = args.N;
  l.shift = args.shift;
  if (is_null(stream))
    t_deferred.push_back({l, args, items});
  else
    host_pool_submit(my_stream(), l, args, items);
  return host_ok;
}

void host_test_set_device(int major, int minor, uint64_t total_mem) {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  d.test_major = major;
  d.test_minor = minor;
  d.test_total_mem = total_mem;
}

void host_test_set_resident_threads(int threads) {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  d.test_resident_threads = threads;
}

void host_test_fail_host_allocations(uint32_t count) {
  host_device& d = device0();
  std::lock_guard<std::mutex> g(d.lock);
  d.test_failing_host_allocs = count;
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
