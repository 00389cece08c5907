// A cursor that sieves a range of odd numbers stretch by stretch. Bit i of
// word w of a stretch stands for base + 2*(32*w + i); a set bit marks a number
// with no tabled prime factor q <= max(limit, 31) other than itself.
// The primes 3..31 are applied a word at a time from pattern words; larger
// primes join lazily when the stretch reaches their square. Primes from
// bucket_prime_min on wait in buckets under the window of their next multiple
// (sieve_buckets); the others keep their next multiple in offset. A large
// stretch is sieved in parts on the helper pool, with the same bits as on one
// thread.
#pragma once
#include <cstdint>

#include "primes/sieve_tunables.h"

struct sieve_buckets;

struct range_sieve {
  uint64_t position = 0;     // odd: first number of the next stretch
  uint64_t end = 0;          // odd: the range is position <= x < end
  uint32_t prime_count = 0;  // table primes used
  uint32_t active_count = 0; // table primes in use so far (a prefix)
  uint32_t bucket_from = 0;  // table primes from here on are filed in buckets
  uint32_t* offset = nullptr; // of the table primes below bucket_from
  uint64_t origin = 0;       // first number of the range: bit x of the buckets is origin + 2x
  sieve_buckets* buckets = nullptr; // none when no table prime reaches bucket_from
  // Set by an owner that sieves several cursors at once: every stretch is
  // then sieved on the calling thread, never in parts on the helper pool.
  bool whole_stretches = false;
  // Odd numbers skipped after every skip_period stretches (range_sieve_set_skip).
  uint64_t skip_bits = 0;
  uint32_t skip_period = 1, stretches_since_skip = 0;
  const uint32_t* skip_mod = nullptr;
  uint32_t skip_count = 0;
  // Per-part offsets when a stretch is sieved in parts on the helper pool,
  // allocated at first use.
  uint32_t* part_offset[sieve_tunables::max_parts] = {};
};

// Cursor over the odd numbers start|1 (start below 2 taken as 2) .. end|1
// (exclusive). limit 0 means none: the square root of end|1.
range_sieve* range_sieve_create(uint64_t start, uint64_t end, uint32_t limit);
// The largest sieving prime such a cursor may use: limit, or for 0 the
// square root of end|1, and at least 31. The table must hold the primes up
// to it for the cursor's bits to be those described above.
uint32_t range_sieve_limit(uint64_t end, uint32_t limit);
void range_sieve_destroy(range_sieve* s);
// Sieves the next stretch of at most max_words words into bitmap; returns the
// words written (0 at the end) and the stretch's base in *base.
uint32_t range_sieve_next(range_sieve* s, uint32_t* bitmap, uint32_t max_words, uint64_t* base);
// From now on the cursor moves on by bits more odd numbers after every
// period stretches, without sieving them (to the end when fewer are left),
// and sieves every stretch on the calling thread. skip_mod[k] is bits mod table prime k
// for every k < skip_count, and every later table prime exceeds bits. Needs
// a cursor whose range holds no table prime (its first number above the
// limit): then every stored offset is below its prime, and one subtraction,
// plus the prime when it goes below zero, moves it.
void range_sieve_set_skip(range_sieve* s, uint64_t bits, const uint32_t* skip_mod, uint32_t skip_count,
                          uint32_t period);
// For tests: the bit, relative to the position, of the next odd multiple of
// every active table prime k with from <= k < to, into out[k - from].
void range_sieve_offsets(const range_sieve* s, uint32_t from, uint32_t to, uint32_t* out);
