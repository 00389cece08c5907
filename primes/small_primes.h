// The table of small odd primes 3, 5, 7, ... up to qmax, ended by 0xFFFFFFFF.
// Built once (the 4791 primes below 46339), then extended to qmax by sieving
// [limit, qmax] twice with range_sieve: once to count, once to fill.
#pragma once
#include <cstdint>

struct small_prime_table {
  uint32_t* entries = nullptr; // sorted odd primes, then the terminator
  uint32_t count = 0;          // primes, terminator not counted
  uint32_t limit = 0;          // even; every odd prime below limit is held
};

extern small_prime_table g_small_primes;

// Builds the table if absent, then extends it to hold every odd prime <= qmax.
void small_primes_init(uint32_t qmax);
void small_primes_free();
