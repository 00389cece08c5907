// The host backend of the runtime binding: device 0 is the CPU. Device memory
// is aligned host memory, and launches (each with the constants it was
// queued with) run the kernels of kernels.h over the grid on the pool
// of CPU threads (host_pool.h), sized by the run's CPU budget, the affinity
// mask or the -T cap, through the chosen code path (host_path_choice.h).
// Launches of one calling thread form an in-order stream; a copy waits for
// everything its thread queued before it on that stream, as with CUDA. The
// null stream is a second queue of the thread, not ordered with the first;
// its launches run only when it is waited for. A launch past its arrays
// faults the device (illegal address), and faults are sticky.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/host/host_kernels.h"
#include "gpu/host/host_path_choice.h"
#include "gpu/host/host_pool.h"
#include "gpu/kernels/kernel_constants.h"
#include "gpu/runtime.h"

// Error codes, numbered and worded as the CUDA runtime's.
enum host_error : int {
  host_ok = 0,
  host_error_invalid_value = 1,
  host_error_memory_allocation = 2,
  host_error_invalid_configuration = 9,
  host_error_invalid_symbol = 13,
  host_error_invalid_device_pointer = 17,
  host_error_invalid_memcpy_direction = 21,
  host_error_set_on_active_process = 36,
  host_error_devices_unavailable = 46,
  host_error_invalid_device_function = 98,
  host_error_invalid_device = 101,
  host_error_ecc_uncorrectable = 214,
  host_error_no_kernel_image = 209,
  host_error_invalid_resource_handle = 400,
  host_error_not_ready = 600,
  host_error_illegal_address = 700,
  host_error_launch_timeout = 702,
  host_error_launch_failure = 719,
};

inline constexpr uint32_t host_max_blocks = gpu_max_blocks;

int host_rt_get_device_properties(gpu_device_props* props, int device);
int host_rt_get_last_error();
const char* host_rt_get_error_string(int error);
int host_rt_set_device(int device);
int host_rt_set_device_flags(unsigned flags);
int host_rt_malloc(void** where, size_t bytes);
void host_rt_free(void* p);
// A stream given to these must be the calling thread's own (the one
// host_rt_stream_create gives on that thread), else the error is "invalid
// resource handle"; null is the calling thread's null stream, a queue of its
// own that a copy on the thread's stream does not wait for (nor the other
// way round), whose launches run only when a copy on the null stream, a
// free or a query of it waits for them.
int host_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream = nullptr);
int host_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream = nullptr);
// The calling thread's in-order queue, which is already its own: a worker
// thread's stream maps to it, and the backend behaves as without streams.
int host_rt_stream_create(gpu_stream* stream);
void host_rt_stream_destroy(gpu_stream stream);
int host_rt_stream_query(gpu_stream stream);
// Host memory is all the host device needs: 64-byte aligned allocations.
int host_rt_host_alloc(void** where, size_t bytes);
void host_rt_host_free(void* p);
int host_rt_device_code_check();
const char* host_rt_built_for();
// The note in device 0's name, "CPU host backend (note), ...": why no GPU is
// used. Set once by the runtime binding before the first device query.
void host_set_device_note(const char* note);
// Test-only: KV_HOST_TEST_DEVICES=N (2 .. 8) gives the host backend N devices,
// all the same CPU, and makes it the stand-in for a GPU the BOINC client
// assigned; 0 when not set.
int host_test_device_count();

// CPUs in the process's affinity mask (sched_getaffinity), at least 1.
uint32_t host_affinity_threads();

// ---- test hooks -------------------------------------------------------------
// Device 0 reports this compute capability instead of 2.0 (major < 0: 2.0
// again), and this much memory instead of the physical memory (0: physical).
void host_test_set_device(int major, int minor, uint64_t total_mem);
// After `after` more successful allocations, the next `count` fail with
// host_error_memory_allocation. The environment variable
// KV_HOST_TEST_FAIL_ALLOCS = count plans as many from a program's start.
void host_test_fail_allocations(uint32_t after, uint32_t count);
// The next `count` page-locked host allocations (rt_host_alloc) fail.
void host_test_fail_host_allocations(uint32_t count);
// While set (non-zero), every cudaSetDevice / cudaSetDeviceFlags of device 0
// fails with that error, as on a device held by another process in
// exclusive mode or one whose context is already active; 0 clears it.
void host_test_fail_binding(int set_device_error, int flags_error);
// While on, device 0 holds no code of the kernels (rt_device_code_check
// fails with the runtime's "no kernel image" error), as a GPU whose
// architecture the build left out.
void host_test_no_device_code(bool on);
// Test only: the device computes this member wrong, as a faulty GPU would.
// flip_first: after a launch of it, the next copy of flag bytes back to the
// host has bit 0 of its first byte flipped; block1: the same for the first
// byte of block 1 (entry 128), so that only a grid of two blocks or more
// shows it; no_flags: its launches are accepted and never run, so it writes
// no flags. -1 turns it off. The environment variable KV_HOST_TEST_FAULT (a
// member's name, with ":block1" or ":no_flags" for those modes; read at the
// first launch) sets it in a whole program, for the end-to-end tests.
enum host_fault_mode : int { host_fault_none, host_fault_flip_first, host_fault_block1, host_fault_no_flags };
void host_test_fault_member(int member, host_fault_mode mode = host_fault_flip_first);
// Test only: the launch after `after_launches` more accepted launches (of
// any thread) faults the device with `error` (a sticky one: 700, 702, 719,
// 214), as a kernel that hits an illegal address, the display watchdog or an
// ECC error: it never runs, nor does anything after it, the error shows at
// the next copy, free or query, and from then on every call fails with it.
// error 0 turns the plan off. The environment variable KV_HOST_TEST_STICKY,
// "error@launch" (the launch counted from 1), sets it in a whole program.
void host_test_inject_fault(int error, int64_t after_launches);
// Test only: what cudaDeviceReset does to a faulted device: the sticky error
// is gone (as at the end of the process), and so is a planned fault.
void host_test_reset_device();
// Device 0 reports this many resident threads per multiprocessor (0: 2048).
void host_test_set_resident_threads(int threads);
// Device allocations not yet freed.
size_t host_test_live_allocations();

struct host_launch_record {
  gpu_kernel kernel;
  uint32_t blocks;
  uint32_t N;
  uint32_t shift;
  kv_constants constants;
};
// Records the calling thread's accepted launches while on.
void host_test_log_launches(bool on);
std::vector<host_launch_record> host_test_take_launch_log();
