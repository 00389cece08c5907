// The GPU engine's host side: stepping parameters (gpu_prepare_params), the
// per-worker device set-up and sizing (gpu_open_device), the launch loop
// (gpu_sieve_batch), flag retrieval (gpu_collect_flags) and the error check
// that ends the process (gpu_fail_on_error). Reads the search's gpu_job and
// the run's pmin, p_start and nthreads.
#pragma once
#include <cstdint>
#include "gpu/runtime.h"

struct gpu_worker {
  gpu_device_props props{};
  int32_t device = -1; // the device it was opened on
  // On the host device P holds two batches, P and P + batch_length: the
  // search layer has the next batch written straight into the half that
  // the kernels are not reading (gpu_spare_primes), and that batch is
  // launched in place, without a copy. A GPU has one batch of P, which each
  // batch is copied into.
  uint64_t* P = nullptr;
  uint64_t* batch_P = nullptr; // the primes the last batch was launched on (null: P)
  bool two_halves = false;
  uint64_t* Ps = nullptr;
  uint64_t* K = nullptr;
  uint8_t* factor_found_arr = nullptr;
  // The worker's own non-blocking stream and page-locked host buffers of
  // batch_length primes and flag bytes, which a GPU's copies go through
  // (the host device copies between its memory and the caller's directly).
  gpu_stream stream = nullptr;
  uint64_t* host_primes = nullptr;
  uint8_t* host_flags = nullptr;
  bool blocking_sync = false;
  // The device constants every launch of this worker carries.
  kv_constants constants{};
  uint32_t kernel_nstep = 0;
  uint32_t batch_length = 0;
  uint32_t n_subsection_start[9] = {};
  uint32_t n_subsection_cursor = 0;
};

// Engine-wide values set by gpu_prepare_params.
struct gpu_engine_values {
  int32_t bbits = 0;
  uint64_t r0 = 0;
  // The n range (with kmax and pmin) leaves no room for stepping by nstep:
  // nstep is 1 and every check call is d_check_short_ns.
  bool short_range = false;
};

// What the engine needs of the search: filled by the search layer before
// gpu_prepare_params, which may lower nstep (the search layer reads it back);
// read-only once the workers run.
struct gpu_job {
  uint64_t kmin = 0, kmax = 0; // on the class, as the kernels test them
  uint32_t nmin = 0, nmax = 0; // nmax exclusive
  uint32_t nstep = 0;
  int32_t sign = +1;           // +1: k*2^n+1, -1: k*2^n-1
};

extern gpu_engine_values g_gpu;
extern gpu_job g_gpu_job;
extern gpu_worker* g_gpu_workers; // nthreads records

void gpu_prepare_params();
// The kernels' lower bound on the range: pmin above 2^32, or the message and
// status -178. The search layer checks it at set-up, before the run starts.
void gpu_check_pmin();
uint32_t gpu_open_device(int32_t device, int worker, uint32_t mthreads);
// Launches a batch; primes may be a half of the host device's P (from
// gpu_spare_primes), launched in place, or any host memory, copied in.
void gpu_sieve_batch(const uint64_t* primes, uint32_t count, int worker);
// The half of the host device's P that the next batch may be written into
// while the last one runs (the kernels read the other); null on a GPU.
uint64_t* gpu_spare_primes(int worker);
void gpu_collect_flags(int worker, uint8_t* flags, uint32_t count);
void gpu_close_device(int worker);
void gpu_fail_on_error(int worker, const char* text);
// "Cuda error: text: ..." for error, the arrays freed, and the end of the run:
// a sticky error through gpu_device_failed, any other with status 1.
[[noreturn]] void fail_with_error(int worker, const char* text, int error);
// The device of w failed (a sticky error, or it cannot be bound): the BOINC
// build exits temporarily (the client reruns the work unit later); the
// standalone build says so and ends with status -150.
[[noreturn]] void gpu_device_failed(const gpu_worker& w, const char* text, int error);
// The mthreads to open a device with when -m was not given (0: the
// capability's default): larger batches on the host device for a narrow n
// range (host_tunables.h).
uint32_t gpu_default_mthreads(uint32_t nmin, uint32_t nmax);

// d_r0 and d_bbits of d_start_ns for this nmin (at least 64).
void gpu_start_values(uint32_t nmin, uint64_t* r0, int32_t* bbits);
// The kernels a batch of this worker launches: d_start_ns first, then the
// check members; returns how many were written to out.
uint32_t gpu_run_members(int worker, gpu_kernel out[gpu_kernel_count]);

// Rules exposed for tests.
// mthreads 0 on compute capability 2 or more with a known resident-thread
// limit: that limit (one full wave per launch).
uint32_t gpu_threads_per_mp(uint32_t mthreads, int major, int minor, int resident_threads = 0);
// threads_per_mp lowered, with a line saying so, so that a batch of
// threads_per_mp*multiprocessors primes is at most gpu_max_blocks blocks (the
// 32-bit batch length then never wraps either); 0, with a line, for a count
// that allows no batch at all.
uint32_t gpu_fit_threads_per_mp(uint32_t threads_per_mp, int multiprocessors);
uint32_t gpu_kernel_nstep(uint32_t nstep, uint32_t threads_per_mp, int major, uint32_t nmin,
                          uint32_t nmax);
// Fills table[9] and returns the cursor; prints the warning when entry 0 < nmax.
uint32_t gpu_build_subsections(uint32_t nmin, uint32_t nmax, uint32_t kernel_nstep,
                               uint32_t table[9]);
gpu_kernel gpu_choose_member(uint64_t kmax, uint32_t nstep, int major);
