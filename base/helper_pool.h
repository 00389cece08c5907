// Helper threads for CPU work that splits into independent chunks: the
// walks and small-factor tests of confirmation, the parts of a sieved
// stretch. The work is cut into chunks that the helpers and the calling
// thread take in turn; what a chunk computes is written to memory of that
// chunk only, so the caller sees the same result as from a single thread.
#pragma once
#include <cstdint>

// Runs fn(ctx, i) for every i in [0, chunks), on the helpers and on the
// calling thread, and returns when every call has returned. Several threads
// may call it at once. Without helpers the calls run on the caller, in order.
void helper_pool_run(uint32_t chunks, void (*fn)(void* ctx, uint32_t chunk), void* ctx);

inline constexpr uint32_t max_helpers = 31;

// Helpers for a run of `workers` worker threads on cpu_threads CPUs: the
// workers and the helpers share those CPUs, so cpu_threads - workers, at
// most max_helpers; 0 in the BOINC build, whose work runs on one thread.
uint32_t helper_pool_size(uint32_t cpu_threads, uint32_t workers);

// The number of helper threads: helper_pool_size of the run's CPU budget
// (cpu_thread_budget) and worker count, fixed at the first call, and lowered
// to the helpers actually started when the system refuses a thread (the run
// goes on with those, and says so once on standard error). Helpers start at
// the first call of helper_pool_run that has two chunks.
uint32_t helper_pool_helpers();

// The number of worker threads the run starts (at least 1): threads that
// optional ones (helpers, sieve lanes) must leave room for.
uint32_t helper_pool_workers();

// Test hook: the number of helpers (from then on; threads already started
// stay but take no new work when it is lowered).
void helper_pool_test_set_helpers(uint32_t helpers);
