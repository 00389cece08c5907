// The GPU engine's host side: stepping parameters, per-worker device set-up
// and sizing, the launch walk of a batch and the copy of its flag bytes.
// Invariant: every subsection boundary is nmin + m*kernel_nstep below nmax, so
// the walk over N = nmin, nmin + kernel_nstep, ... meets each one exactly once
// and bit j of a flag byte ends up covering subsection j.
// r0 = 2^(64-t), t the top six bits of nmin: Montgomery form of 2^-t, p > 2^32.
// A batch never reaches past the worker's arrays: the engine checks it, as a
// GPU would not. A sticky runtime error (a faulted kernel or device) is never
// retried in the process: the BOINC build exits temporarily, so that the
// client reruns the work unit from its checkpoint, and the standalone build
// ends with status_gpu_failed.
#include "gpu/engine/appcu.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/platform.h"
#include "base/run_config.h"
#include "base/util.h"
#include "gpu/engine/cuda_sleep_memcpy.h"
#include "gpu/host/host_tunables.h"
#include "gpu/engine/self_test.h"

gpu_engine_values g_gpu;
gpu_job g_gpu_job;
gpu_worker* g_gpu_workers = nullptr;

namespace {

constexpr uint64_t two_32 = uint64_t{1} << 32;
constexpr int emulator_capability = 9999;
constexpr int alloc_attempts = 86; // about ten minutes at 7 s apart
constexpr uint32_t alloc_retry_ms = 7000;
constexpr uint32_t emulator_pause_ms = 600000;
constexpr int status_bad_params = -178;
constexpr int status_bad_device = -150;
constexpr int status_no_gpu_memory = -198;
// A GPU that failed: a sticky fault mid-run, or one that cannot be bound.
constexpr int status_gpu_failed = -150;


// Bit length of x (0 for 0).
uint32_t bit_length(uint32_t x) {
  uint32_t n = 0;
  for (; x; x >>= 1)
    ++n;
  return n;
}

// Reads and clears an error already dealt with, so that it is not reported
// again as the failure of a later operation.
void drop_handled_error() { rt_get_last_error(); }

enum alloc_result { alloc_done, alloc_no_device_memory, alloc_no_host_memory };

// Says that page-locked host memory (not GPU memory) could not be had, and
// ends the run: that is the host's memory, and waiting would not bring it.
[[noreturn]] void no_page_locked_memory(const gpu_worker& w, size_t bytes, int error) {
  drop_handled_error();
  fprintf(stderr, "%sCannot allocate %zu bytes of page-locked host memory for GPU %d: %s\n", message_prefix(),
          bytes, w.device, rt_get_error_string(error));
  program_exit(alloc_fail_status);
}

// The device arrays, then the worker's page-locked host buffers for the
// primes and the flag bytes; on any failure nothing of them stays allocated.
alloc_result allocate_arrays(gpu_worker& w, size_t* host_bytes, int* host_error) {
  const size_t wide = static_cast<size_t>(w.batch_length) * sizeof(uint64_t);
  void* p = nullptr;
  void* ps = nullptr;
  void* k = nullptr;
  void* f = nullptr;
  const bool two_halves = rt_device_is_host();
  if (rt_malloc(&p, two_halves ? 2 * wide : wide) != 0) return alloc_no_device_memory;
  if (rt_malloc(&ps, wide) != 0) {
    rt_free(p);
    return alloc_no_device_memory;
  }
  if (rt_malloc(&k, wide) != 0) {
    rt_free(ps);
    rt_free(p);
    return alloc_no_device_memory;
  }
  if (rt_malloc(&f, w.batch_length) != 0) {
    rt_free(k);
    rt_free(ps);
    rt_free(p);
    return alloc_no_device_memory;
  }
  void* hp = nullptr;
  void* hf = nullptr;
  int e = rt_host_alloc(&hp, wide);
  *host_bytes = wide;
  if (e == 0) {
    e = rt_host_alloc(&hf, w.batch_length);
    *host_bytes = w.batch_length;
  }
  if (e != 0) {
    *host_error = e;
    if (hp) rt_host_free(hp);
    rt_free(f);
    rt_free(k);
    rt_free(ps);
    rt_free(p);
    return alloc_no_host_memory;
  }
  w.P = static_cast<uint64_t*>(p);
  w.batch_P = nullptr;
  w.two_halves = two_halves;
  w.Ps = static_cast<uint64_t*>(ps);
  w.K = static_cast<uint64_t*>(k);
  w.factor_found_arr = static_cast<uint8_t*>(f);
  w.host_primes = static_cast<uint64_t*>(hp);
  w.host_flags = static_cast<uint8_t*>(hf);
  return alloc_done;
}

// Where the standalone build gives up on the device (returns 0), the BOINC
// build ends the work unit.
uint32_t give_up_on_device() {
  if constexpr (boinc_build) program_exit(status_no_gpu_memory);
  return 0;
}

// Step 10 of the set-up: up to 86 attempts, 7 s apart, none more when the
// run starts fresh at pmin. False when the device is given up. The BOINC
// build does not wait holding the GPU: it exits temporarily at the first
// failure, and the client starts the work unit again later.
bool allocate_with_retries(gpu_worker& w, int32_t device) {
  for (int attempt = 0;;) {
    size_t host_bytes = 0;
    int host_error = 0;
    const alloc_result r = allocate_arrays(w, &host_bytes, &host_error);
    if (r == alloc_done) {
      if (attempt > 0) drop_handled_error();
      return true;
    }
    if (r == alloc_no_host_memory) no_page_locked_memory(w, host_bytes, host_error);
    // A device that has faulted gives no memory however long one waits.
    const int e = rt_get_last_error();
    if (rt_error_is_sticky(e)) gpu_device_failed(w, "cudaMalloc", e);
    fprintf(stderr, "%sInsufficient available memory on GPU %d.\n", message_prefix(), device);
    if constexpr (boinc_build) {
      char reason[96];
      snprintf(reason, sizeof reason, "GPU %d has not enough free memory for the batch arrays", device);
      program_temporary_exit(reason);
    }
    if (g_config.p_start == g_config.pmin) return false;
    if (++attempt >= alloc_attempts) return false;
    sleep_ms(alloc_retry_ms);
    error_print("Trying again...");
  }
}

// Step 11: the constants of the worker's launches; kernel_nstep is derived
// for this device. They travel with each launch (gpu_kernel_args), so no
// write to the device can reach another worker's kernels.
void write_constants(gpu_worker& w, uint32_t threads_per_mp) {
  const gpu_job& s = g_gpu_job;
  w.kernel_nstep = gpu_kernel_nstep(s.nstep, threads_per_mp, w.props.major, s.nmin, s.nmax);
  kv_constants& c = w.constants;
  c.kmax = s.kmax;
  c.kmin = s.kmin;
  c.nmin = s.nmin;
  c.nmax = s.nmax;
  c.nstep = s.nstep;
  c.kernel_nstep = w.kernel_nstep;
  c.search_proth = s.sign == +1 ? 1 : 0;
  c.bbits = g_gpu.bbits;
  c.mont_nstep = 64 - s.nstep;
  c.mont_nstep_small = 32 - s.nstep; // wraps for nstep > 32; unused then
  c.r0 = g_gpu.r0;
}

// Step 1: the properties; false when the device is not usable.
bool read_properties(gpu_worker& w, int32_t device) {
  if (rt_get_device_properties(&w.props, device) == 0) return true;
  fprintf(stderr, "%sGPU %d not compute-capable.\n", message_prefix(), device);
  if constexpr (boinc_build) {
    fprintf(stderr, "Cuda error: getting device properties: %s\n", rt_get_error_string(rt_get_last_error()));
    program_exit(status_bad_device);
  }
  return false;
}

// Steps 3 to 6: binding with blocking synchronisation, the Detected lines and
// the emulator check. The thread is always bound to `device`: a failed
// cudaSetDevice would leave it on the runtime's default device while every
// line names this one, so it ends the run. Only a failed flags call is
// survivable, and only its own error is cleared.
void bind_and_report(gpu_worker& w, int32_t device) {
  // An error left pending by an earlier call is no fault of this set-up: it
  // is cleared (a sticky one ends the run: nothing on this device can work).
  const int before = rt_get_last_error();
  if (before != 0 && rt_error_is_sticky(before)) gpu_device_failed(w, "before the set-up", before);
  const int bound = rt_set_device(device);
  if (bound != 0) {
    rt_get_last_error();
    fprintf(stderr, "Cuda error: cudaSetDevice(%d): %s\n", device, rt_get_error_string(bound));
    gpu_device_failed(w, "cudaSetDevice", bound);
  }
  const bool flags_set = rt_set_device_flags(gpu_flag_blocking_sync) == 0;
  // The set-up goes on without blocking synchronisation: the flags call's
  // error must not end the first batch.
  if (!flags_set) drop_handled_error();
  w.blocking_sync = flags_set;
  if (!w.blocking_sync) error_print("Blocking sync setup failed; try upgrading your drivers.\n");
  fprintf(stderr, "%sDetected GPU %d: %s\n", message_prefix(), device, w.props.name);
  fprintf(stderr, "%sDetected compute capability: %d.%d\n", message_prefix(), w.props.major, w.props.minor);
  if (w.props.major == emulator_capability && w.props.minor == emulator_capability) {
    error_print("Detected emulator!  We can't use that!\n");
    if constexpr (boinc_build) {
      const char* pause = "Sleeping 10 minutes to give the server a break.\n";
      printf("%s", pause);
      fflush(stdout);
      error_print(pause);
      sleep_ms(emulator_pause_ms);
    }
    program_exit(status_bad_device);
  }
  fprintf(stderr, "%sDetected %d multiprocessors.\n", message_prefix(), w.props.multiProcessorCount);
}

// The set-up line of the batch size: what was chosen and why. With several
// workers each says its own, when it opens its device, so the line may come
// after another worker's first factor lines.
void print_sizing(const gpu_worker& w, uint32_t threads_per_mp, uint32_t mthreads) {
  const int resident = w.props.maxThreadsPerMultiProcessor;
  char why[96];
  if (mthreads != 0 && mthreads == gpu_default_mthreads(g_gpu_job.nmin, g_gpu_job.nmax))
    snprintf(why, sizeof why, "the host device's size for a narrow n range");
  else if (mthreads != 0)
    snprintf(why, sizeof why, "asked for %u", mthreads);
  else if (w.props.major >= 2 && resident >= gpu_threads_per_block)
    snprintf(why, sizeof why, "the resident-thread limit: one full wave per launch");
  else
    snprintf(why, sizeof why, "compute capability %d.%d", w.props.major, w.props.minor);
  printf("%sGPU %d: %u threads per multiprocessor (%s), batches of %u primes\n", message_prefix(), w.device,
         threads_per_mp, why, w.batch_length);
  fflush(stdout);
}

// A batch of count primes must fill whole blocks of the worker's arrays: a
// grid past them would read and write outside them on a GPU, which checks
// nothing. Ends the run otherwise.
void check_batch_fits(int worker, uint32_t count, const char* what) {
  const gpu_worker& w = g_gpu_workers[worker];
  if (count > 0 && count <= w.batch_length && count % gpu_threads_per_block == 0) return;
  fprintf(stderr, "%sError: %s of %u entries does not fit the device arrays of %u entries (whole blocks of %d).\n",
          message_prefix(), what, count, w.batch_length, gpu_threads_per_block);
  gpu_close_device(worker);
  program_exit(1);
}

// The check member of this worker's batches.
gpu_kernel run_member(const gpu_worker& w) {
  return g_gpu.short_range ? kern_d_check_short_ns : gpu_choose_member(g_gpu_job.kmax, g_gpu_job.nstep, w.props.major);
}

void free_if(void* p) {
  if (p) rt_free(p);
}

} // namespace

void gpu_prepare_params() {
  rt_prepare_choice();
  gpu_job& s = g_gpu_job;
  const uint64_t pmin = g_config.pmin;
  if (s.nstep > s.nmax - s.nmin + 1) s.nstep = s.nmax - s.nmin + 1;
  // 2^(64 - nstep) > pmin, with the shift kept defined at both ends.
  const bool pmin_too_small = s.nstep == 0 || (s.nstep < 64 && (uint64_t{1} << (64 - s.nstep)) > pmin);
  g_gpu.short_range = pmin_too_small;
  if (g_gpu.short_range) {
    // No step of nstep n fits this range and pmin: every n is tested on its
    // own, and the CPU walks the flagged subsections one n at a time.
    s.nstep = 1;
    printf("Short n range: nstep changed to 1, each n tested (d_check_short_ns)\n");
  } else if (s.nstep >= 32 && s.nstep <= 47 && pmin >= two_32) {
    if (s.nstep != 32) printf("nstep changed to 32\n");
    s.nstep = 32;
  } else {
    printf("Didn't change nstep from %u\n", s.nstep);
  }
  const uint32_t l = bit_length(s.nmin / 2); // floor(log2(nmin))
  if (l < 6) {
    fprintf(stderr, "%sError: nmin too small at %d (must be at least 64).\n", message_prefix(),
            static_cast<int>(s.nmin));
    program_exit(status_bad_params);
  }
  gpu_start_values(s.nmin, &g_gpu.r0, &g_gpu.bbits);
  const int workers = g_config.nthreads > 0 ? g_config.nthreads : 1;
  void* records = alloc_or_exit(sizeof(gpu_worker) * static_cast<size_t>(workers));
  g_gpu_workers = static_cast<gpu_worker*>(records);
  std::uninitialized_value_construct_n(g_gpu_workers, workers);
}

uint32_t gpu_default_mthreads(uint32_t nmin, uint32_t nmax) {
  if (!rt_device_is_host() || nmax - nmin >= host_narrow_n_span) return 0;
  return host_narrow_threads_per_mp;
}

void gpu_start_values(uint32_t nmin, uint64_t* r0, int32_t* bbits) {
  const uint32_t l = bit_length(nmin / 2); // floor(log2(nmin)), at least 6
  const uint32_t t = nmin >> (l - 5);      // the six highest bits, 32..63
  *r0 = uint64_t{1} << (64 - t);
  *bbits = static_cast<int32_t>(l) - 6;
}

uint32_t gpu_threads_per_mp(uint32_t mthreads, int major, int minor, int resident_threads) {
  if (mthreads == 0) {
    // One full wave per launch: as many threads as a multiprocessor holds at
    // once (whole blocks of 128). A batch of more would leave the last wave
    // partly empty (2048 on a device of 1536 runs 1.33 waves).
    if (major >= 2 && resident_threads >= gpu_threads_per_block)
      return static_cast<uint32_t>(resident_threads) / gpu_threads_per_block * gpu_threads_per_block;
    if (major == 1 && minor < 2) return 384;
    return major >= 2 ? 2048 : 768;
  }
  if (mthreads >= 128) return mthreads & ~uint32_t{127};
  return mthreads * 128; // 1..127 counts blocks of 128 threads
}

uint32_t gpu_fit_threads_per_mp(uint32_t threads_per_mp, int multiprocessors) {
  if (multiprocessors <= 0 || static_cast<uint32_t>(multiprocessors) > gpu_max_blocks) {
    fprintf(stderr, "%sUnusable multiprocessor count %d: a batch is 1 to %u blocks of %d threads.\n",
            message_prefix(), multiprocessors, gpu_max_blocks, gpu_threads_per_block);
    return 0;
  }
  // Blocks per multiprocessor that keep the whole batch within the grid limit.
  const uint32_t most = gpu_max_blocks / static_cast<uint32_t>(multiprocessors) * gpu_threads_per_block;
  if (threads_per_mp <= most) return threads_per_mp;
  fprintf(stderr,
          "%sThreads per multiprocessor lowered from %u to %u: a batch is at most %u blocks of %d threads.\n",
          message_prefix(), threads_per_mp, most, gpu_max_blocks, gpu_threads_per_block);
  return most;
}

uint32_t gpu_kernel_nstep(uint32_t nstep, uint32_t threads_per_mp, int major, uint32_t nmin, uint32_t nmax) {
  uint32_t base = (nstep == 32 ? 196608u : 393216u) / threads_per_mp;
  if (major >= 2) base *= 3;
  // At least one step per call: a span of 0 would never advance the walk.
  if (base == 0) base = 1;
  const uint64_t u = nstep == 32 ? 2 : 1;
  while (nmax - nmin < 4 * uint64_t{nstep} * base * u && base >= 100)
    base /= 2;
  return static_cast<uint32_t>(nstep * base * u);
}

uint32_t gpu_build_subsections(uint32_t nmin, uint32_t nmax, uint32_t kernel_nstep, uint32_t table[9]) {
  table[8] = nmin;
  uint32_t c = 7;
  uint64_t v = nmin;      // the least nmin + m*kernel_nstep at or above every target so far
  uint64_t entry0 = nmin; // entry 0 in full, as v may pass 2^32 there
  const uint32_t w = (nmax - nmin + 8) >> 3;
  for (int j = 7; j >= 0; --j) {
    const uint64_t target = nmin + uint64_t{w} * static_cast<uint32_t>(8 - j);
    while (v < target)
      v += kernel_nstep;
    table[j] = static_cast<uint32_t>(v);
    entry0 = v;
    if (v == table[j + 1] || (j >= 1 && v >= nmax)) {
      // A repeated boundary, or one at or above nmax, is dropped.
      --c;
      for (int m = j; m <= 7; ++m)
        table[m] = table[m + 1];
      entry0 = table[0];
    }
  }
  if (entry0 < nmax) error_print("Warning: n_subsection_start[0] too small.\n");
  table[0] = nmax;
  return c;
}

gpu_kernel gpu_choose_member(uint64_t kmax, uint32_t nstep, int major) {
  if (kmax < (uint64_t{1} << 31) && nstep <= 32) {
    const bool two = nstep == 32;
    if (major >= 2) return two ? kern_d_check_more_ns_32_fermi : kern_d_check_more_ns_small_kmax_fermi;
    if (kmax < (uint64_t{1} << 24)) return two ? kern_d_check_more_ns_32_24 : kern_d_check_more_ns_24;
    return two ? kern_d_check_more_ns_32 : kern_d_check_more_ns_small_kmax;
  }
  return kern_d_check_more_ns;
}

uint32_t gpu_run_members(int worker, gpu_kernel out[gpu_kernel_count]) {
  out[0] = kern_d_start_ns;
  out[1] = run_member(g_gpu_workers[worker]);
  return 2;
}

void gpu_check_pmin() {
  if (g_config.pmin <= two_32) {
    error_print("Error: PMin is too small, <= 2^32!\n");
    program_exit(status_bad_params);
  }
}

uint32_t gpu_open_device(int32_t device, int worker, uint32_t mthreads) {
  gpu_worker& w = g_gpu_workers[worker];
  w.device = device;
  if (!read_properties(w, device)) return 0;
  gpu_check_pmin();
  bind_and_report(w, device);
  // A device without code in the binary is refused here, not at the first
  // copy or launch with the runtime's "no kernel image".
  if (rt_device_code_check() != 0) {
    drop_handled_error();
    fprintf(stderr, "%sGPU %d (compute capability %d.%d) is not supported by this build; built for %s\n",
            message_prefix(), device, w.props.major, w.props.minor, rt_built_for());
    if constexpr (boinc_build) program_exit(status_bad_device);
    return 0;
  }
  const uint32_t threads_per_mp = gpu_fit_threads_per_mp(
      gpu_threads_per_mp(mthreads, w.props.major, w.props.minor, w.props.maxThreadsPerMultiProcessor),
      w.props.multiProcessorCount);
  if (threads_per_mp == 0) {
    if constexpr (boinc_build) program_exit(status_bad_device);
    return 0;
  }
  w.batch_length = threads_per_mp * static_cast<uint32_t>(w.props.multiProcessorCount);
  if (w.props.totalGlobalMem < 25 * uint64_t{w.batch_length}) {
    fprintf(stderr, "%sInsufficient GPU memory: %" PRIu64 " bytes.\n", message_prefix(), w.props.totalGlobalMem);
    return give_up_on_device();
  }
  // The worker's own stream: its copies wait only for its own kernels.
  if (rt_stream_create(&w.stream) != 0) gpu_fail_on_error(worker, "cudaStreamCreate");
  if (!allocate_with_retries(w, device)) {
    rt_stream_destroy(w.stream);
    w.stream = nullptr;
    return give_up_on_device();
  }
  // The run's constants first: the self-test runs the run's kernel_nstep,
  // and its launches carry constants of their own.
  write_constants(w, threads_per_mp);
  self_test_device(worker, device);
  w.n_subsection_cursor =
      gpu_build_subsections(g_gpu_job.nmin, g_gpu_job.nmax, w.kernel_nstep, w.n_subsection_start);
  print_sizing(w, threads_per_mp, mthreads);
  return w.batch_length;
}

void gpu_sieve_batch(const uint64_t* primes, uint32_t count, int worker) {
  check_batch_fits(worker, count, "a batch");
  gpu_worker& w = g_gpu_workers[worker];
  uint32_t c = w.n_subsection_cursor;
  if (primes && w.two_halves && count == w.batch_length && (primes == w.P || primes == w.P + w.batch_length)) {
    // Written by the caller into the host device's memory: launched in place.
    w.batch_P = const_cast<uint64_t*>(primes);
  } else if (primes) {
    // A GPU gets the primes through the page-locked buffer. The host
    // device's memory is host memory: one copy straight into it (the
    // staging copy cost the worker thread as much again), into the upper
    // half.
    const size_t bytes = static_cast<size_t>(count) * sizeof(uint64_t);
    const bool staged = w.host_primes && !rt_device_is_host();
    uint64_t* const into = w.two_halves ? w.P + w.batch_length : w.P;
    if (staged) memcpy(w.host_primes, primes, bytes);
    rt_memcpy(into, staged ? w.host_primes : primes, bytes, copy_host_to_device, w.stream);
    gpu_fail_on_error(worker, "cudaMemcpy");
    w.batch_P = into;
  }
  const uint32_t blocks = count / gpu_threads_per_block;
  // Without primes (a retry), the batch runs again on the primes it had.
  gpu_kernel_args args{w.batch_P ? w.batch_P : w.P, w.Ps, w.K, 0, w.factor_found_arr, 0, w.constants};
  rt_launch(kern_d_start_ns, blocks, args, w.stream);
  gpu_fail_on_error(worker, "kernel invocation");
  const gpu_kernel member = run_member(w);
  const char* name = rt_kernel_name(member);
  char invocation[64];
  snprintf(invocation, sizeof invocation, "kernel %sinvocation", name);
  // N is held in 64 bits so that a span reaching past 2^32 cannot wrap it
  // below nmax and restart the walk.
  for (uint64_t n = g_gpu_job.nmin; n < g_gpu_job.nmax; n += w.kernel_nstep) {
    args.N = static_cast<uint32_t>(n);
    args.shift = 0;
    if (args.N >= w.n_subsection_start[c]) {
      if (args.N > w.n_subsection_start[c])
        fprintf(stderr, "%s Warning: N, %u, > expected N, %u\n", name, args.N, w.n_subsection_start[c]);
      --c;
      args.shift = 1;
    }
    rt_launch(member, blocks, args, w.stream);
    gpu_fail_on_error(worker, invocation);
  }
}

uint64_t* gpu_spare_primes(int worker) {
  const gpu_worker& w = g_gpu_workers[worker];
  if (!w.two_halves || !w.P) return nullptr;
  return w.batch_P == w.P ? w.P + w.batch_length : w.P;
}

void gpu_collect_flags(int worker, uint8_t* flags, uint32_t count) {
  check_batch_fits(worker, count, "a flag copy");
  gpu_worker& w = g_gpu_workers[worker];
  // From a GPU into the page-locked buffer, then to the caller. The host
  // device copies straight to the caller.
  const bool staged = w.host_flags && !rt_device_is_host();
  uint8_t* into = staged ? w.host_flags : flags;
  if (w.blocking_sync)
    rt_memcpy(into, w.factor_found_arr, count, copy_device_to_host, w.stream);
  else
    cuda_sleep_memcpy(into, w.factor_found_arr, count, copy_device_to_host, w.stream);
  if constexpr (boinc_build) {
    // A failed batch runs again on the primes still in P, up to ten times,
    // on the host device only, where an error here is the refusal of one
    // call and leaves the device as it was. On a GPU an error here is the
    // fault of a kernel (sticky: every rerun would fail the same way) or the
    // copy's own refusal (which a rerun repeats), and a sticky error is never
    // retried on either backend: both end in gpu_fail_on_error.
    for (int retry = 1; retry <= 10; ++retry) {
      const int e = rt_get_last_error();
      if (e == 0) break;
      if (rt_error_is_sticky(e) || !rt_device_is_host()) fail_with_error(worker, "getting factors found", e);
      if (retry > 1)
        fprintf(stderr, "Warning: A kernel failed with error %s.  Retry %d.\n", rt_get_error_string(e), retry);
      gpu_sieve_batch(nullptr, count, worker);
      rt_memcpy(into, w.factor_found_arr, count, copy_device_to_host, w.stream);
    }
  }
  gpu_fail_on_error(worker, "getting factors found");
  if (staged) memcpy(flags, w.host_flags, count);
}

void gpu_close_device(int worker) {
  gpu_worker& w = g_gpu_workers[worker];
  free_if(w.P);
  free_if(w.Ps);
  free_if(w.K);
  free_if(w.factor_found_arr);
  w.P = w.Ps = w.K = nullptr;
  w.batch_P = nullptr;
  w.two_halves = false;
  w.factor_found_arr = nullptr;
  if (w.host_primes) rt_host_free(w.host_primes);
  if (w.host_flags) rt_host_free(w.host_flags);
  w.host_primes = nullptr;
  w.host_flags = nullptr;
  if (w.stream) rt_stream_destroy(w.stream);
  w.stream = nullptr;
}

void gpu_fail_on_error(int worker, const char* text) {
  const int e = rt_get_last_error();
  if (e == 0) return;
  fail_with_error(worker, text, e);
}

void fail_with_error(int worker, const char* text, int error) {
  fprintf(stderr, "Cuda error: %s: %s\n", text, rt_get_error_string(error));
  gpu_close_device(worker);
  if (rt_error_is_sticky(error)) gpu_device_failed(g_gpu_workers[worker], text, error);
  program_exit(1);
}

void gpu_device_failed(const gpu_worker& w, const char* text, int error) {
  char reason[320];
  snprintf(reason, sizeof reason, "GPU %d failed: CUDA error %d: %s (%s)", w.device, error,
           rt_get_error_string(error), text);
  // The client reruns the work unit from its checkpoint, later.
  if constexpr (boinc_build) program_temporary_exit(reason);
  fprintf(stderr,
          "%s%s. Nothing more can run on it in this process; run the program again to resume from the last "
          "checkpoint.\n",
          message_prefix(), reason);
  program_exit(status_gpu_failed);
}
