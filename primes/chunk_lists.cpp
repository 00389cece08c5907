// The lists of primes of the prime source's chunks: a list holds the primes
// of a run of chunks as halves (origin + 2 * half), with the first entry of
// each chunk in chunk_start, so a worker only copies a chunk's primes. A list
// comes from a sieved bitmap here, or from libprimesieve (engine_fill.cpp).
// Invariant: chunk_start[c] <= chunk_start[c + 1], and each chunk's halves
// increase and lie inside it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "primes/prime_source_parts.h"

namespace prime_source_detail {

void grow_list(run_list& list, size_t need, size_t kept) {
  if (need <= list.capacity) return;
  const size_t capacity = std::max(need, list.capacity + list.capacity / 4);
  auto* grown = static_cast<uint32_t*>(alloc_or_exit(capacity * sizeof(uint32_t)));
  if (kept > 0) memcpy(grown, list.halves, kept * sizeof(uint32_t));
  free(list.halves);
  list.halves = grown;
  list.capacity = capacity;
}

// A tenth above numbers / ln of the first, at most one a number; a list that
// needs more grows.
size_t list_room(uint64_t bits, uint64_t first) {
  const double primes = 2.0 * static_cast<double>(bits) / std::log(static_cast<double>(first));
  return static_cast<size_t>(std::min<double>(static_cast<double>(bits), 1.1 * primes + 64));
}

void list_init(run_list& list, uint64_t bits, uint64_t first, uint32_t chunks) {
  list.chunk_start = static_cast<uint32_t*>(alloc_or_exit((size_t{chunks} + 1) * sizeof(uint32_t)));
  grow_list(list, list_room(bits, first), 0);
}

void list_free(run_list& list) {
  free(list.halves);
  free(list.chunk_start);
  list = run_list{};
}

uint64_t list_bytes(uint64_t run_bits, uint64_t first, uint64_t chunks) {
  return 4 * (list_room(run_bits, first) + chunks + 1);
}

void set_chunk_starts(run_list& list, size_t n, uint32_t chunk_bits, uint32_t chunks) {
  const uint32_t* h = list.halves;
  list.chunk_start[0] = 0;
  for (uint32_t c = 1; c < chunks; ++c)
    list.chunk_start[c] = static_cast<uint32_t>(std::lower_bound(h, h + n, uint64_t{c} * chunk_bits) - h);
  list.chunk_start[chunks] = static_cast<uint32_t>(n);
}

// A word has at most 32 primes, so with room for 32 more the first four
// places are written whatever it holds (the entries past its primes are
// overwritten later or never read) and the rest in fours: no branch per prime.
void bitmap_to_list(const uint32_t* bitmap, uint32_t words, uint32_t chunk_words, uint32_t chunks, run_list& list) {
  size_t n = 0;
  for (uint32_t c = 0; c < chunks; ++c) {
    list.chunk_start[c] = static_cast<uint32_t>(n);
    const uint32_t from = std::min(words, c * chunk_words), to = std::min(words, from + chunk_words);
    for (uint32_t i = from; i < to; ++i) {
      uint32_t bits = bitmap[i];
      if (!bits) continue;
      grow_list(list, n + 32, n);
      const uint32_t count = static_cast<uint32_t>(std::popcount(bits));
      uint32_t* o = list.halves + n;
      const uint32_t place = 32 * i;
      for (uint32_t j = 0;;) {
        o[j] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 1] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 2] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 3] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        j += 4;
        if (j >= count) break;
      }
      n += count;
    }
  }
  list.chunk_start[chunks] = static_cast<uint32_t>(n);
}

} // namespace prime_source_detail
