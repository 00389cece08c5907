// The CUDA backend of the runtime binding: the rt_* operations on the CUDA
// runtime and the nine __global__ kernel wrappers. Built only with
// KORVANE_HAVE_CUDA; this header is plain C++ so that runtime.cpp needs no
// CUDA header.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/runtime.h"

// What the CUDA runtime says of the machine: cudaGetDeviceCount's status and
// count, and cudaDriverGetVersion's version (0: no NVIDIA driver installed).
// Nothing of it stays pending.
struct cuda_probe {
  int error;
  int count;
  int driver_version;
};
cuda_probe cuda_rt_probe();

int cuda_rt_get_device_properties(gpu_device_props* props, int device);
int cuda_rt_get_last_error();
const char* cuda_rt_get_error_string(int error);
int cuda_rt_set_device(int device);
int cuda_rt_set_device_flags(unsigned flags);
int cuda_rt_malloc(void** where, size_t bytes);
void cuda_rt_free(void* p);
int cuda_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream);
int cuda_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream);
int cuda_rt_stream_create(gpu_stream* stream);
void cuda_rt_stream_destroy(gpu_stream stream);
int cuda_rt_stream_query(gpu_stream stream);
int cuda_rt_host_alloc(void** where, size_t bytes);
void cuda_rt_host_free(void* p);
int cuda_rt_device_code_check();
const char* cuda_rt_built_for();
