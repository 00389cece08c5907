// The runtime binding of the GPU engine: the few operations the engine uses,
// implemented twice, by the CUDA runtime (when built and a device exists) and
// by the host backend, which runs the same kernel bodies on CPU threads.
// The host backend stands in only where there is no GPU (no device, or no
// NVIDIA driver at all); any other CUDA error is reported on standard error
// and named in the host device's name, and the BOINC build ends through the
// client's temporary exit instead, so that the work unit is retried later.
// Every operation returns a status, 0 meaning success; errors of launches and
// kernels stay pending until rt_get_last_error. Device selection and the
// pending error are per calling thread, as with the CUDA runtime.
#pragma once
#include <cstddef>
#include <cstdint>

struct gpu_device_props {
  char name[256];
  uint64_t totalGlobalMem; // bytes
  int major, minor;
  int multiProcessorCount;
  // Threads resident on one multiprocessor at once (CUDA:
  // cudaDevAttrMaxThreadsPerMultiProcessor); 0 when the device does not say.
  int maxThreadsPerMultiProcessor;
};

// The eleven device constants, in their declaration order.
enum gpu_symbol : int {
  sym_d_kmax, sym_d_kmin, sym_d_nmin, sym_d_nmax, sym_d_nstep, sym_d_kernel_nstep,
  sym_d_search_proth, sym_d_bbits, sym_d_mont_nstep, sym_d_mont_nstep_small, sym_d_r0,
  gpu_symbol_count
};

// The nine kernels: d_start_ns, the seven stepping check members, and the
// member for n ranges too short for stepping, which tests every n.
enum gpu_kernel : int {
  kern_d_start_ns,
  kern_d_check_more_ns,
  kern_d_check_more_ns_small_kmax,
  kern_d_check_more_ns_32,
  kern_d_check_more_ns_24,
  kern_d_check_more_ns_32_24,
  kern_d_check_more_ns_small_kmax_fermi,
  kern_d_check_more_ns_32_fermi,
  kern_d_check_short_ns,
  gpu_kernel_count
};

// The kernel's name, "d_start_ns" .. "d_check_more_ns_32_fermi".
const char* rt_kernel_name(gpu_kernel kernel);

// Arguments of a launch, in the kernels' order. d_start_ns takes P, Ps, K and
// factor_found_arr; the check members all six.
struct gpu_kernel_args {
  uint64_t* P;
  uint64_t* Ps;
  uint64_t* K;
  uint32_t N;
  uint8_t* factor_found_arr;
  uint32_t shift;
};

enum gpu_copy_kind : int { copy_host_to_device = 1, copy_device_to_host = 2 };
// An in-order queue of launches and copies. Each worker has its own, so that
// one worker's copies and confirmation overlap another's kernels on the same
// GPU. A null stream is the CUDA runtime's legacy default stream, which is
// not ordered with a worker's (non-blocking) stream: the CUDA backend refuses
// launches and copies on it, and on the host backend it is a queue of its
// own whose launches run only when that queue is waited for. Copies and
// constant writes on a stream return once it has run everything queued
// before them.
using gpu_stream = void*;
inline constexpr unsigned gpu_flag_blocking_sync = 4;
inline constexpr int gpu_threads_per_block = 128;
// The grid limit: the kernels take the block index as a 16-bit number.
inline constexpr uint32_t gpu_max_blocks = 65535;

int rt_get_device_properties(gpu_device_props* props, int device);
int rt_get_last_error();
const char* rt_get_error_string(int error);
int rt_set_device(int device);
int rt_set_device_flags(unsigned flags);
int rt_malloc(void** where, size_t bytes);
void rt_free(void* p);
// Returns after the copy and after every kernel queued before it on the stream has finished.
int rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream = nullptr);
int rt_memcpy_to_symbol(gpu_symbol symbol, const void* src, size_t bytes, gpu_stream stream = nullptr);
// Queues the kernel on a grid of blocks x 128 threads; returns at once.
int rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream = nullptr);
// A stream of the calling thread's device that does not wait for other
// streams (CUDA: cudaStreamNonBlocking), and its end.
int rt_stream_create(gpu_stream* stream);
void rt_stream_destroy(gpu_stream stream);
// 0 when everything queued on the stream has run (CUDA: cudaStreamQuery),
// gpu_error_not_ready while work is pending, else the error. Returns at once.
int rt_stream_query(gpu_stream stream);
inline constexpr int gpu_error_not_ready = 600;
// True for the runtime's sticky errors: faults of a running kernel or of the
// device (an illegal address 700, a watchdog timeout 702, a launch failure
// 719, an uncorrectable ECC error 214, ...). After one, every later call of
// the process on that device fails with it until the process ends, so
// nothing in the process can retry the work.
bool rt_error_is_sticky(int error);
// Page-locked host memory (CUDA: cudaMallocHost), which copies move without
// a staging buffer and without waiting for other streams; and its release.
int rt_host_alloc(void** where, size_t bytes);
void rt_host_free(void* p);
// 0 when the binary holds code that the calling thread's device can run
// (a cubin of its architecture or PTX it can compile), else the error.
int rt_device_code_check();
// The architectures the device code was built for, as a text.
const char* rt_built_for();
// What the runtime's answers at start (cudaGetDeviceCount's status and count,
// cudaDriverGetVersion's version) mean: use the GPUs; no GPU (no device, or
// "insufficient driver" with version 0, i.e. no NVIDIA driver at all); or a
// GPU that may be there but cannot be used (any other error).
enum rt_probe_verdict { probe_use_cuda, probe_no_gpu, probe_gpu_unusable };
rt_probe_verdict rt_judge_probe(int error, int count, int driver_version);
// True when the devices are the CUDA runtime's (else device 0 is the host).
bool rt_using_cuda();
