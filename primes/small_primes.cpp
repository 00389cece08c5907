// The table of small odd primes. The first build sieves the odd numbers
// 3 .. 46337 (bit c is 3 + 2c) with the primes up to 211 = floor(sqrt(46337)):
// 4791 primes, limit 46348. Each extension to qmax sieves [limit, L) twice
// with range_sieve (count, then fill), so the table grows exactly once; every
// prime it needs is below sqrt(2^31 + 1) < 46341, already in the first build.
#include "primes/small_primes.h"

#include <bit>
#include <cstdlib>

#include "base/util.h"
#include "primes/range_sieve.h"

small_prime_table g_small_primes;

namespace {

constexpr uint32_t first_bits = 23168;    // odd numbers 3 .. 46337
constexpr uint32_t first_last_root = 211; // largest prime with q*q < 46337
constexpr uint32_t first_bound = 46339;   // collect numbers below this
constexpr uint32_t first_count = 4791;
constexpr uint32_t first_limit = 46348;
constexpr uint32_t terminator = 0xFFFFFFFFu;
// 8 KiB of bitmap per stretch: stays in the first-level cache.
constexpr uint32_t extension_words = 2048;

void build_first_table() {
  uint32_t bitmap[first_bits / 32];
  for (uint32_t& w : bitmap) w = ~0u;
  for (uint32_t c = 0; 3 + 2 * c <= first_last_root; ++c) {
    if (!(bitmap[c / 32] >> (c % 32) & 1)) continue;
    uint32_t q = 3 + 2 * c;
    // The first multiple crossed off is 3q, at bit (3q - 3)/2 = q + (q - 3)/2.
    for (uint32_t i = q + (q - 3) / 2; i < first_bits; i += q) bitmap[i / 32] &= ~(1u << (i % 32));
  }
  auto* entries = static_cast<uint32_t*>(alloc_or_exit((first_count + 1) * sizeof(uint32_t)));
  uint32_t count = 0;
  for (uint32_t c = 0; c < first_bits && 3 + 2 * c < first_bound; ++c)
    if (bitmap[c / 32] >> (c % 32) & 1) entries[count++] = 3 + 2 * c;
  entries[count] = terminator;
  g_small_primes.entries = entries;
  g_small_primes.count = count;
  g_small_primes.limit = first_limit;
}

// Counts the primes of the odd numbers limit+1 .. top-1, or, when out is not
// null, stores them there in increasing order. Returns how many there are.
uint32_t sieve_extension(uint32_t limit, uint32_t top, uint32_t* out) {
  range_sieve* cursor = range_sieve_create(limit, top, 0);
  uint32_t bitmap[extension_words];
  uint32_t found = 0;
  uint64_t base;
  while (uint32_t words = range_sieve_next(cursor, bitmap, extension_words, &base)) {
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t bits = bitmap[w];
      if (!out) {
        found += std::popcount(bits);
        continue;
      }
      for (; bits; bits &= bits - 1)
        out[found++] = static_cast<uint32_t>(base + 2 * (32 * w + std::countr_zero(bits)));
    }
  }
  range_sieve_destroy(cursor);
  return found;
}

} // namespace

void small_primes_init(uint32_t qmax) {
  if (!g_small_primes.entries) build_first_table();
  // L is even, so the table limit stays even and [limit, L) covers limit+1 .. L-1.
  uint32_t top = qmax + (qmax & 1);
  if (g_small_primes.limit >= top) return;
  uint32_t found = sieve_extension(g_small_primes.limit, top, nullptr);
  size_t size = (size_t{g_small_primes.count} + found + 1) * sizeof(uint32_t);
  auto* grown = static_cast<uint32_t*>(realloc(g_small_primes.entries, size));
  if (!grown) alloc_failed("realloc");
  g_small_primes.entries = grown;
  // The second cursor reads only the leading entries, which are unchanged.
  uint32_t stored = sieve_extension(g_small_primes.limit, top, grown + g_small_primes.count);
  g_small_primes.count += stored;
  grown[g_small_primes.count] = terminator;
  g_small_primes.limit = top;
}

void small_primes_free() {
  free(g_small_primes.entries);
  g_small_primes = small_prime_table{};
}
