// The prime source's lists filled from libprimesieve (the engine) instead of
// the range sieve. Where the sieving primes cover the square root of the
// range's end, the cursor's set bits are exactly the primes of the range, so
// a list of the iterator's primes equals the list of the cursor's bits. The
// serial source's iterator goes on from block to block; each lane jumps its
// own iterator to each of its runs.
#include <algorithm>
#include <cstdio>

#include "base/util.h"
#include "primes/prime_source_parts.h"

namespace prime_source_detail {

// Every odd composite below the range's end has a prime factor among the
// sieving primes, i.e. the square of the next prime after them is at least
// the end (then the set bits are the primes), and the build has it.
bool engine_gives_the_bits(const sieving_primes& p, uint64_t end) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  return p.next * p.next >= end && end >= sieve_tunables::engine_min_end;
#else
  (void)p;
  (void)end;
  return false;
#endif
}

#ifdef KORVANE_HAVE_PRIMESIEVE
namespace {

// The iterator's next buffer of primes; a failed iterator (out of memory)
// would leave blocks without their primes: that must end the run, never
// pass as blocks without primes.
void next_engine_buffer(primesieve_iterator* it, uint64_t from) {
  primesieve_generate_next_primes(it);
  if (it->is_error || it->size == 0) {
    fprintf(stderr, "%sprimesieve: cannot generate the primes from %llu\n", message_prefix(),
            static_cast<unsigned long long>(from));
    program_exit(alloc_fail_status);
  }
}

// The primes[0 .. count) appended to the list's first n entries as halves
// from origin; returns the new length.
size_t append_halves(run_list& list, size_t n, const uint64_t* primes, size_t count, uint64_t origin) {
  grow_list(list, n + count, n);
  uint32_t* out = list.halves + n;
  for (size_t j = 0; j < count; ++j) out[j] = static_cast<uint32_t>((primes[j] - origin) >> 1);
  return n + count;
}

} // namespace

// As the cursor's bits would give them, a buffer of the iterator at a time
// (s->pending indexes its first prime not yet taken, of s->buffered).
uint32_t serial_engine_next(prime_source* s, uint32_t k, uint64_t* base) {
  range_sieve* c = s->sieve;
  if (c->position >= c->end) return 0;
  const uint64_t first = c->position, stop = std::min(c->end, first + 2 * uint64_t{s->block_bits});
  primesieve_iterator* it = &s->iterator;
  run_list& list = s->blocks[k].list;
  size_t n = 0;
  for (;;) {
    if (s->pending == s->buffered) {
      next_engine_buffer(it, first);
      s->pending = 0;
      s->buffered = it->size;
    }
    const uint64_t* primes = it->primes;
    const size_t from = s->pending;
    size_t to = s->buffered;
    const bool last = primes[to - 1] >= stop;
    if (last) to = static_cast<size_t>(std::lower_bound(primes + from, primes + to, stop) - primes);
    n = append_halves(list, n, primes + from, to - from, first);
    s->pending = to;
    if (last) break;
  }
  set_chunk_starts(list, n, s->chunk_bits, s->chunks_per_block);
  c->position = stop;
  *base = first;
  return static_cast<uint32_t>(((stop - first) / 2 + 31) / 32);
}

// base and stop odd; a buffer of the iterator at a time, then the chunk
// starts (chunk_bits odd numbers each, chunks of them; those past stop are
// empty) found in the list.
uint32_t engine_fill(primesieve_iterator* it, run_list& list, uint64_t base, uint64_t stop, uint32_t chunk_bits,
                     uint32_t chunks) {
  primesieve_jump_to(it, base, stop);
  size_t n = 0;
  for (bool more = true; more;) {
    next_engine_buffer(it, base);
    const uint64_t* primes = it->primes;
    size_t m = it->size;
    if (primes[m - 1] >= stop) {
      m = static_cast<size_t>(std::lower_bound(primes, primes + m, stop) - primes);
      more = false;
    }
    n = append_halves(list, n, primes, m, base);
  }
  set_chunk_starts(list, n, chunk_bits, chunks);
  const uint64_t bits = (stop - base) / 2;
  return static_cast<uint32_t>((bits + 31) / 32);
}
#endif

} // namespace prime_source_detail

#ifndef KORVANE_BOINC
bool prime_source_has_engine() {
#ifdef KORVANE_HAVE_PRIMESIEVE
  return true;
#else
  return false;
#endif
}
#endif
