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

// The number of helper threads: one less than the CPUs the process may run
// on, at most 31; 0 in the BOINC build, which must use a single CPU.
// Helpers start at the first call of helper_pool_run that has two chunks.
uint32_t helper_pool_helpers();

// Test hook: the number of helpers (from then on; threads already started
// stay but take no new work when it is lowered).
void helper_pool_test_set_helpers(uint32_t helpers);
