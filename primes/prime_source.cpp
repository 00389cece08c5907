// The shared prime source's contract: chunks handed out in strictly
// increasing order of base (each base is the previous one plus 2 * chunk
// bits), each released once its primes are used, and the position (next_base)
// for checkpoints. Invariant: every number below next_base has been handed out.
// Here the source chooses its mode at creation (the lanes where they apply,
// else the serial ring, either filled from libprimesieve where that gives the
// same primes) and hands each call to that mode.
#include "primes/prime_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/util.h"
#include "primes/prime_source_parts.h"
#include "primes/range_sieve.h"
#include "primes/small_primes.h"

using namespace prime_source_detail;

namespace {

constexpr uint32_t min_blocks = 2;
constexpr uint32_t min_chunk_bytes = 8;
// Keeps every bit offset of a stretch within 32 bits (range_sieve's bound).
constexpr uint32_t max_block_bytes = 1u << 28;

// Chunk and block sizes in bytes, cut to whole words and a whole number of
// chunks per block, at least two chunks per block.
void set_geometry(prime_source* s, uint32_t blocksize, uint32_t chunksize) {
  uint64_t chunk_bytes = std::max<uint32_t>(chunksize & ~3u, min_chunk_bytes);
  uint64_t block_bytes = blocksize & ~3u;
  if (block_bytes / 2 < chunk_bytes)
    block_bytes = 2 * chunk_bytes;
  else
    block_bytes = std::min<uint64_t>(block_bytes, max_block_bytes);
  uint64_t per_block = std::max<uint64_t>(block_bytes / chunk_bytes, 2);
  s->chunks_per_block = static_cast<uint32_t>(per_block);
  s->chunk_words = static_cast<uint32_t>(chunk_bytes / 4);
  s->block_words = s->chunk_words * s->chunks_per_block;
  s->chunk_bits = 32 * s->chunk_words;
  s->block_bits = 32 * s->block_words;
}

// Whether the odd number x (3 <= x < 46349^2) is prime, by the primes of the
// table's first build.
bool odd_is_prime(uint64_t x) {
  const uint32_t* q = g_small_primes.entries;
  for (uint32_t k = 0; k < g_small_primes.count && uint64_t{q[k]} * q[k] <= x; ++k)
    if (x % q[k] == 0) return x == q[k];
  return true;
}

// The sieving primes of a cursor over a range ending at end with limit
// qmax: from the table where it reaches the limit, otherwise by trial
// division (limit below 2^31, so both primes lie within the first build's
// reach) with the count estimated by x / (ln x - 1.1).
sieving_primes describe_sieving_primes(uint64_t end, uint32_t qmax) {
  sieving_primes p;
  p.limit = range_sieve_limit(end, qmax);
  const small_prime_table& t = g_small_primes;
  if (t.limit > p.limit) {
    const uint32_t* top = std::upper_bound(t.entries, t.entries + t.count, p.limit);
    p.count = static_cast<uint64_t>(top - t.entries);
    p.largest = p.count > 0 ? top[-1] : 0;
    p.next = top < t.entries + t.count ? *top : uint64_t{t.limit} | 1;
    return p;
  }
  p.largest = p.limit | 1;
  if (p.largest > p.limit) p.largest -= 2;
  while (!odd_is_prime(p.largest)) p.largest -= 2;
  p.next = p.largest + 2;
  while (!odd_is_prime(p.next)) p.next += 2;
  const double x = p.limit;
  p.count = static_cast<uint64_t>(x / (std::log(x) - 1.1));
  return p;
}

} // namespace

bool prime_source_detail::block_reaches_end(const prime_source* s, uint64_t base) {
  return s->sieve->end <= base + 2 * uint64_t{s->block_bits};
}

uint32_t prime_source_detail::chunks_in_range(const prime_source* s, uint64_t base, uint32_t words) {
  return block_reaches_end(s, base) ? (words - 1) / s->chunk_words + 1 : s->chunks_per_block;
}

prime_source* prime_source_create(uint64_t start, uint64_t pmax, uint32_t qmax, uint32_t blocksize,
                                  uint32_t chunksize, uint32_t blocks) {
  auto* s = new (alloc_or_exit(sizeof(prime_source))) prime_source;
  // Blocks and lanes filled from libprimesieve need no sieving prime of the
  // table, so the table (near 2^62 about 1e8 primes, 400 MB and two seconds)
  // is extended only for a cursor that sieves.
  small_primes_init(3);
  const sieving_primes sieving = describe_sieving_primes(pmax | 1, qmax);
  // Test hook: KV_TEST_RANGE_SIEVE=1 keeps the range sieve everywhere, for
  // end-to-end tests whose runs must last while a signal or a periodic
  // checkpoint meets them (the engine finishes their ranges too soon).
  const char* range_only = getenv("KV_TEST_RANGE_SIEVE");
  const bool allowed = !(range_only && strcmp(range_only, "1") == 0);
#ifndef KORVANE_BOINC
  s->sieving = sieving;
  const uint64_t first = (start < 2 ? 2 : start) | 1;
  const bool engine = allowed && use_engine(sieving, pmax | 1);
  s->engine = engine && lanes_wanted(sieving, first, pmax | 1) >= 2;
#else
  const bool engine = allowed && engine_gives_the_bits(sieving, pmax | 1);
#endif
  if (!engine) small_primes_init(range_sieve_limit(pmax, qmax));
  s->sieve = range_sieve_create(start, pmax, qmax);
  s->next_base = s->sieve->position;
  // A range without an odd number hands out nothing: the first request
  // already returns the end.
  s->exhausted = s->sieve_finished = s->next_base >= s->sieve->end;
  s->block_count = std::clamp(blocks, min_blocks, max_blocks);
  s->free_buffers = static_cast<uint8_t>(s->block_count);
  s->current_block = static_cast<uint8_t>(s->block_count);
  set_geometry(s, blocksize, chunksize);
#ifndef KORVANE_BOINC
  if (start_lanes(s, qmax)) return s;
  s->engine = false;
#endif
  serial_start(s, engine);
  return s;
}

uint64_t prime_source_next_chunk(prime_source* s, prime_chunk* chunk) {
#ifndef KORVANE_BOINC
  if (s->lane_count != 0) return lane_next_chunk(s, chunk);
#endif
  return serial_next_chunk(s, chunk);
}

void prime_source_release_chunk(prime_source* s, uint64_t base) {
#ifndef KORVANE_BOINC
  if (s->lane_count != 0) return lane_release_chunk(s, base);
#endif
  serial_release_chunk(s, base);
}

uint64_t prime_source_position(prime_source* s) {
#ifndef KORVANE_BOINC
  std::lock_guard<std::mutex> state(s->state_lock);
#endif
  return s->next_base;
}

uint64_t prime_source_position_unlocked(const prime_source* s) { return s->next_base; }

uint32_t prime_source_chunk_words(const prime_source* s) { return s->chunk_words; }

void prime_source_destroy(prime_source* s) {
  if (!s) return;
#ifndef KORVANE_BOINC
  if (s->lane_count != 0) stop_lanes(s);
#endif
  serial_free(s);
  range_sieve_destroy(s->sieve);
  s->~prime_source();
  free(s);
}
