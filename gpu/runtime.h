// The runtime binding of the GPU engine: the few operations the engine uses,
// implemented three times, by the CUDA runtime (when built and a device
// exists), by OpenCL (gpu/opencl, loaded at run time) and by the host
// backend, which runs the same kernel bodies on CPU threads.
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

#include "gpu/kernels/kernel_constants.h"
#include "gpu/kernels/kernel_names.h"

struct gpu_device_props {
  char name[256];
  uint64_t totalGlobalMem; // bytes
  int major, minor;
  int multiProcessorCount;
  // Threads resident on one multiprocessor at once (CUDA:
  // cudaDevAttrMaxThreadsPerMultiProcessor); 0 when the device does not say.
  int maxThreadsPerMultiProcessor;
};

// The kernel's name, "d_start_ns" .. "d_check_more_ns_32_fermi".
const char* rt_kernel_name(gpu_kernel kernel);

// Arguments of a launch, in the kernels' order. d_start_ns takes P, Ps, K and
// factor_found_arr; the check members all six. The device constants go with
// every launch by value and are fixed when it is queued, so that workers
// sharing a device never see each other's values.
struct gpu_kernel_args {
  uint64_t* P;
  uint64_t* Ps;
  uint64_t* K;
  uint32_t N;
  uint8_t* factor_found_arr;
  uint32_t shift;
  kv_constants constants;
};

enum gpu_copy_kind : int { copy_host_to_device = 1, copy_device_to_host = 2 };
// An in-order queue of launches and copies. Each worker has its own, so that
// one worker's copies and confirmation overlap another's kernels on the same
// GPU. A null stream is the CUDA runtime's legacy default stream, which is
// not ordered with a worker's (non-blocking) stream: the CUDA backend refuses
// launches and copies on it, and on the host backend it is a queue of its
// own whose launches run only when that queue is waited for. Copies on a
// stream return once it has run everything queued before them.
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
// True when the devices are the CUDA runtime's.
bool rt_using_cuda();

// Which API serves the devices, chosen once per process (at the first rt_*
// call, or rt_backend()) from the request: by default the CUDA devices if
// there are any, else the OpenCL GPU and accelerator devices of every
// platform, else device 0 is the host backend. A request for one API uses
// that API only (OpenCL then lists CPU devices too) and ends the run when it
// has no usable device.
enum rt_backend_kind { backend_host, backend_cuda, backend_opencl };
enum rt_backend_request { request_auto, request_cuda, request_opencl, request_host };
// "cuda", "opencl" or "host"; false for any other text.
bool rt_parse_backend(const char* text, rt_backend_request* out);
// Takes effect only before the choice is made.
void rt_request_backend(rt_backend_request request);
// Takes, at set-up and before the run's threads are busy, the look for
// OpenCL GPUs that the backend choice uses later (a child process: see the
// OpenCL backend). Does nothing unless the choice is automatic.
void rt_prepare_choice();
rt_backend_kind rt_backend();
const char* rt_backend_name(rt_backend_kind kind); // "CUDA", "OpenCL", "host"
// True when device 0 is the host backend's CPU device.
bool rt_device_is_host();
// One line per device of the chosen API on standard output: the index for
// -d, the API, the name, the platform, the compute units and the memory.
void rt_list_devices();
