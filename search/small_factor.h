// Trial division of k*2^n + sign by every trial prime below 2^15 at once.
// 2^n mod q is the same square-and-double chain for every q (n is shared), so
// the primes are held as a structure of arrays and stepped in lockstep, one
// 16-bit lane per prime; the loops vectorise, and an AVX-512 or AVX2 copy of
// them is chosen at run time when the CPU has it. Blocks of primes go in increasing
// order and the first block with a divisor ends the search.
#pragma once
#include <cstdint>

enum small_factor_path : int {
  small_factor_path_auto = 0,     // the fastest path this CPU runs
  small_factor_path_baseline = 1, // the plain copy, always there
  small_factor_path_avx2 = 2,     // the AVX2 copy
  small_factor_path_avx512 = 3,   // the AVX-512 BW copy (512-bit vectors)
};

// True when some odd prime q of primes[0..count-1] with q < 2^15 divides
// k*2^n + sign (n >= 1). The list is the process's trial-prime list and does
// not change while the process runs: its tables are built at the first call.
bool small_factor_trial(const uint32_t* primes, uint32_t count, uint64_t k, uint32_t n, int sign);

// Test hook: forces one path for later calls; false (and nothing changed)
// when this CPU or build cannot run it.
bool small_factor_set_path(small_factor_path path);

// The lockstep tables and one copy of the search over them.
struct small_factor_tables {
  uint32_t count;       // primes, padded up to a multiple of the largest block
  const uint16_t* q;    // the primes
  const uint16_t* qn;   // -q^-1 mod 2^16
  const uint16_t* one;  // 2^16 mod q: 1 in Montgomery form (R = 2^16)
  const uint16_t* c15;  // 2^31 mod q: 2^15 in Montgomery form
};
bool small_factor_search_baseline(const small_factor_tables& t, uint64_t k, uint32_t n, int sign);
bool small_factor_search_avx2(const small_factor_tables& t, uint64_t k, uint32_t n, int sign);
bool small_factor_search_avx512(const small_factor_tables& t, uint64_t k, uint32_t n, int sign);
