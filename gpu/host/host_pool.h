// The host device's thread pool. Launches of one calling thread form an
// in-order stream; consecutive launches on the same arrays and grid form a
// chain, and every pool thread takes a slice of entries of the oldest
// runnable chain through every launch queued so far. Invariant: every entry
// sees its stream's launches in the order queued, and a stream's launch
// counts as done only once every slice has run it.
#pragma once
#include <cstdint>
#include <memory>

#include "gpu/host/host_kernels.h"
#include "gpu/kernels/kernel_constants.h"
#include "gpu/runtime.h"

struct host_chain;

// A calling thread's stream: what it has queued and what has run.
struct host_stream {
  uint64_t queued = 0; // launches accepted; all three guarded by the pool's lock
  uint64_t done = 0;   // launches finished
  host_chain* open = nullptr; // the chain new launches join, while it is in the pool
};

// One launch as queued: what it runs and the constants of its launch time.
struct host_launch {
  gpu_kernel kernel;
  host_path path;
  kv_constants constants;
  uint32_t N, shift;
  uint32_t remaining; // slices that have not run it yet (pool lock)
};

// Queues one launch of stream on a grid of items entries over arrays (P, Ps,
// K, factor_found_arr; N and shift come from the launch). Returns at once.
void host_pool_submit(const std::shared_ptr<host_stream>& stream, const host_launch& launch,
                      const gpu_kernel_args& arrays, uint32_t items);
// Until every launch of stream s is done; the caller runs ready slices of
// its own stream meanwhile.
void host_pool_wait_for(const host_stream& s);
// True when every launch of stream s is done; does not wait.
bool host_pool_stream_done(const host_stream& s);

// Threads the pool starts with: the run's CPU budget (cpu_thread_budget in
// base/platform.h: the affinity mask, or the CPU thread cap when lower),
// read when the pool first starts.
uint32_t host_pool_size();
// Threads of the running pool (starts it): host_pool_size(), or fewer when
// the system refused some (then said once on standard error; 0 is possible,
// and the calling threads run the kernels).
uint32_t host_pool_threads();
