// Confirmation of the GPU's flags on the CPU and the factors file. For each
// flagged prime and n subsection the residue u = R(n) is walked nstep values of
// n at a time; since k*2^m < p for every k in range and m < nstep, a pair
// (k, n+m) divides exactly when k*2^m = u, so k is the odd part of u.
#pragma once
#include <cstdint>

// Confirms every flagged prime of primes[0..count-1] with the worker's flag buffer.
void confirm_batch(int worker, const uint64_t* primes, uint32_t count);
// Searches p over a <= n < e, starting from r0/bbits = pow2_start(a); returns the
// candidates found (pairs with k in range and m < nstep), reported or not.
// Prints the computation-error line when there are none.
uint32_t search_subsection(uint64_t p, uint32_t a, uint32_t e, uint64_t r0, int32_t bbits);
// The reporting filter (modulus class, n range, candidate bit or small factor),
// then write_factor.
void report_candidate(uint64_t p, uint64_t k, uint32_t n);
// True when an odd prime below 2^15 divides k*2^n + sign (needs trial_primes).
bool has_small_factor(uint64_t k, uint32_t n);
// One factor line under factor_lock: to the factors file (and standard output
// unless quiet), or "UNSAVED: ..." on standard error when it cannot be written.
void write_factor(uint64_t p, uint64_t k, uint32_t n);
// BOINC build: cuts the temporary factors file back to the bytes the start
// point accounts for (factors_keep_bytes), once, before the first batch.
// Standalone the factors file is left as it is.
void trim_factors_file_to_start();
