// The OpenCL backend of the runtime binding: the rt_* operations on the
// OpenCL 1.2 C API (loaded at run time, opencl_loader.h). A device is one
// OpenCL device with its own context and program, built from the embedded
// kernel source when a worker first binds to it; a stream is an in-order
// command queue with its own set of cl_kernel objects (clSetKernelArg is not
// thread-safe), so each worker owns one; device memory is a cl_mem handle,
// page-locked memory a mapped CL_MEM_ALLOC_HOST_PTR buffer. Errors are the
// OpenCL codes (negative), pending per thread until ocl_rt_get_last_error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/runtime.h"

// What the OpenCL API says of the machine: whether the library loaded (else
// why not), the first error of the platform and device queries (0: none),
// and the usable devices found: GPUs and accelerators, and with cpus also
// CPU devices.
struct ocl_probe {
  bool library;
  int error;
  int count;
  const char* why;
};
// Probes once per process; later calls give the first answer.
ocl_probe ocl_rt_probe(bool cpus);
// The child's look for GPUs and accelerators that the automatic probe
// starts with, taken now (once): at set-up, when no other thread of the run
// is busy, so that the fork copies no lock another thread holds.
void ocl_rt_probe_gpus_early();
// Loads the library (once): false, with why, when it cannot be.
bool ocl_rt_load(const char** why);
// Instead of a probe: the one device given (by the BOINC client), device 0
// when it is usable; the count is 0 otherwise.
ocl_probe ocl_rt_use_device(void* platform, void* device);
int ocl_rt_device_count();

// The probed devices, for the device list: name, platform, compute units
// and global memory in bytes.
struct ocl_device_summary {
  const char* name;
  const char* platform;
  uint32_t compute_units;
  uint64_t memory;
};
ocl_device_summary ocl_rt_device_summary(int device);

int ocl_rt_get_device_properties(gpu_device_props* props, int device);
int ocl_rt_get_last_error();
const char* ocl_rt_get_error_string(int error);
int ocl_rt_set_device(int device);
int ocl_rt_set_device_flags(unsigned flags);
int ocl_rt_malloc(void** where, size_t bytes);
void ocl_rt_free(void* p);
int ocl_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream);
int ocl_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream);
int ocl_rt_stream_create(gpu_stream* stream);
void ocl_rt_stream_destroy(gpu_stream stream);
// OpenCL 1.2 cannot ask a queue whether it is idle without an event of its
// own: this waits for the queue (clFinish) and then says it is done. The
// engine polls only without blocking sync, which this backend always has.
int ocl_rt_stream_query(gpu_stream stream);
int ocl_rt_host_alloc(void** where, size_t bytes);
void ocl_rt_host_free(void* p);
// Builds the kernels for the calling thread's device, once per device; a
// build that fails prints its log and ends the run (status -150), as does a
// device that lays the constants record out differently from the host.
int ocl_rt_device_code_check();
const char* ocl_rt_built_for();

// The embedded kernel source (opencl_kernels.cl with its includes expanded,
// generated at build time).
extern const char kv_opencl_kernel_source[];
