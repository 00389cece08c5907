// The CUDA backend: the nine __global__ kernels as thin wrappers around the
// shared bodies of kernels.h, and the rt_* operations on the CUDA runtime.
// Each kernel takes the device constants as its first parameter, by value,
// so a launch keeps the values it was queued with whatever other workers do.
// Thread i = (block index & 0xFFFF)*128 + thread index serves entry i.
// Every launch and copy goes on the worker's stream, a non-blocking one: the
// legacy default stream is not ordered with it, so a launch or copy given
// no stream is refused (invalid resource handle) rather than run out of order.
#include "gpu/cuda/cuda_backend.h"

#include <cuda_runtime.h>

#include <cstdio>

#include "gpu/kernels/kernels.h"

namespace {

__device__ inline uint32_t thread_entry() {
  return ((blockIdx.x & 0xFFFFu) * static_cast<uint32_t>(gpu_threads_per_block)) + threadIdx.x;
}

template <gpu_kernel member>
__device__ inline void check_more(const kv_constants& c, const uint64_t* P, const uint64_t* Ps, uint64_t* K,
                                  uint32_t N, uint8_t* factor_found_arr, uint32_t shift) {
  d_check_more_ns_body<member>(c, thread_entry(), P, Ps, K, N, factor_found_arr, shift);
}

// A pending error of the binding itself (a grid the kernels cannot index),
// reported by the next cuda_rt_get_last_error like the runtime's own errors.
thread_local cudaError_t t_binding_error = cudaSuccess;

} // namespace

__global__ void d_start_ns(const kv_constants c, const uint64_t* P, uint64_t* Ps, uint64_t* K, uint8_t* factor_found_arr) {
  d_start_ns_body(c, thread_entry(), P, Ps, K, factor_found_arr);
}

__global__ void d_check_more_ns(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_small_kmax(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                           uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_small_kmax>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_32(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                   uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_32>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_24(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                   uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_24>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_32_24(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                      uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_32_24>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_small_kmax_fermi(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                                 uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_small_kmax_fermi>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_more_ns_32_fermi(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                         uint8_t* factor_found_arr, uint32_t shift) {
  check_more<kern_d_check_more_ns_32_fermi>(c, P, Ps, K, N, factor_found_arr, shift);
}

__global__ void d_check_short_ns(const kv_constants c, const uint64_t* P, const uint64_t* Ps, uint64_t* K, uint32_t N,
                                 uint8_t* factor_found_arr, uint32_t shift) {
  (void)Ps;
  d_check_short_ns_body(c, thread_entry(), P, K, N, factor_found_arr, shift);
}

cuda_probe cuda_rt_probe() {
  static_assert(cudaErrorInsufficientDriver == 35 && cudaErrorNoDevice == 100, "the numbers rt_judge_probe knows");
  cuda_probe p{0, 0, 0};
  p.error = cudaGetDeviceCount(&p.count);
  if (p.error != cudaSuccess) p.count = 0;
  if (cudaDriverGetVersion(&p.driver_version) != cudaSuccess) p.driver_version = 0;
  cudaGetLastError(); // nothing of the probe may stay pending
  return p;
}

int cuda_rt_device_code_check() {
  // Fails with cudaErrorNoKernelImageForDevice (or an invalid device
  // function) when the binary has neither a cubin nor PTX this device runs.
  cudaFuncAttributes a;
  const cudaError_t e = cudaFuncGetAttributes(&a, d_start_ns);
  if (e != cudaSuccess) cudaGetLastError();
  return e;
}

const char* cuda_rt_built_for() {
#define KV_STRINGIFY2(...) #__VA_ARGS__
#define KV_STRINGIFY(...) KV_STRINGIFY2(__VA_ARGS__)
  static const char* const text = sizeof(KV_CUDA_BUILT_FOR) > 1 ? KV_CUDA_BUILT_FOR
#ifdef __CUDA_ARCH_LIST__
                                                               : "architectures " KV_STRINGIFY(__CUDA_ARCH_LIST__);
#else
                                                               : "the architectures chosen at build time";
#endif
  return text;
}

int cuda_rt_get_device_properties(gpu_device_props* props, int device) {
  cudaDeviceProp p;
  const cudaError_t e = cudaGetDeviceProperties(&p, device);
  if (e != cudaSuccess) return e;
  *props = gpu_device_props{};
  // The API in the name, as the other backends' devices have it.
  snprintf(props->name, sizeof props->name, "CUDA %.250s", p.name);
  props->totalGlobalMem = p.totalGlobalMem;
  props->major = p.major;
  props->minor = p.minor;
  props->multiProcessorCount = p.multiProcessorCount;
  // cudaDevAttrMaxThreadsPerMultiProcessor: 1024 on 7.5, 1536 on 8.6, 8.9
  // and 12.x, 2048 on 8.0, 9.0 and 10.x.
  props->maxThreadsPerMultiProcessor = p.maxThreadsPerMultiProcessor;
  return cudaSuccess;
}

int cuda_rt_get_last_error() {
  cudaError_t e = cudaGetLastError();
  if (t_binding_error != cudaSuccess) {
    if (e == cudaSuccess) e = t_binding_error;
    t_binding_error = cudaSuccess;
  }
  return e;
}

const char* cuda_rt_get_error_string(int error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }
int cuda_rt_set_device(int device) { return cudaSetDevice(device); }
int cuda_rt_set_device_flags(unsigned flags) { return cudaSetDeviceFlags(flags); }
int cuda_rt_malloc(void** where, size_t bytes) { return cudaMalloc(where, bytes); }
void cuda_rt_free(void* p) { cudaFree(p); }

// A copy queued on a stream, then the wait for that stream: the first error
// of the two.
static cudaError_t finish_on(cudaStream_t s, cudaError_t queued) {
  const cudaError_t done = cudaStreamSynchronize(s);
  return queued != cudaSuccess ? queued : done;
}

// A binding error for a call that names no stream.
static cudaError_t refuse_legacy_stream() {
  t_binding_error = cudaErrorInvalidResourceHandle;
  return t_binding_error;
}

int cuda_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  const cudaMemcpyKind k = kind == copy_host_to_device ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
  if (!stream) return refuse_legacy_stream();
  const cudaStream_t s = static_cast<cudaStream_t>(stream);
  return finish_on(s, cudaMemcpyAsync(dst, src, bytes, k, s));
}

int cuda_rt_stream_create(gpu_stream* stream) {
  cudaStream_t s = nullptr;
  const cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  *stream = e == cudaSuccess ? s : nullptr;
  return e;
}

void cuda_rt_stream_destroy(gpu_stream stream) {
  if (stream) cudaStreamDestroy(static_cast<cudaStream_t>(stream));
}

int cuda_rt_stream_query(gpu_stream stream) {
  const cudaError_t e = cudaStreamQuery(static_cast<cudaStream_t>(stream));
  // "Not ready" is an answer, not an error (the runtime does not record it
  // as the pending error).
  return e == cudaErrorNotReady ? gpu_error_not_ready : e;
}

int cuda_rt_host_alloc(void** where, size_t bytes) { return cudaMallocHost(where, bytes); }
void cuda_rt_host_free(void* p) { cudaFreeHost(p); }

// The one launch site: every kernel goes on stream s.
template <typename... Params, typename... Args>
static void launch_on(void (*kernel)(Params...), uint32_t blocks, cudaStream_t s, Args... args) {
  kernel<<<dim3(blocks), dim3(gpu_threads_per_block), 0, s>>>(args...);
}

int cuda_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& a, gpu_stream stream) {
  // The kernels take the block index as 16 bits: a larger grid would serve
  // some entries twice and never reach the others, so it is refused.
  if (blocks == 0 || blocks > gpu_max_blocks) {
    t_binding_error = cudaErrorInvalidConfiguration;
    return t_binding_error;
  }
  if (!stream) return refuse_legacy_stream();
  const cudaStream_t s = static_cast<cudaStream_t>(stream);
  const uint64_t* P = a.P;
  const uint64_t* Ps = a.Ps;
  switch (kernel) {
  case kern_d_start_ns: launch_on(d_start_ns, blocks, s, a.constants, P, a.Ps, a.K, a.factor_found_arr); break;
  case kern_d_check_more_ns: launch_on(d_check_more_ns, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift); break;
  case kern_d_check_more_ns_small_kmax:
    launch_on(d_check_more_ns_small_kmax, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_more_ns_32:
    launch_on(d_check_more_ns_32, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_more_ns_24:
    launch_on(d_check_more_ns_24, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_more_ns_32_24:
    launch_on(d_check_more_ns_32_24, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_more_ns_small_kmax_fermi:
    launch_on(d_check_more_ns_small_kmax_fermi, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_more_ns_32_fermi:
    launch_on(d_check_more_ns_32_fermi, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  case kern_d_check_short_ns:
    launch_on(d_check_short_ns, blocks, s, a.constants, P, Ps, a.K, a.N, a.factor_found_arr, a.shift);
    break;
  default: t_binding_error = cudaErrorInvalidDeviceFunction; return t_binding_error;
  }
  return cudaPeekAtLastError();
}
