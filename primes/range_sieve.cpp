// Segmented sieve of Eratosthenes over odd numbers, one stretch per call.
// Invariant between calls: offset[k] of an active prime is the bit of its next
// odd multiple relative to the next stretch; a pattern prime's offset is the
// bit of its next odd multiple within the next word. For a stretch at odd s,
// the first odd multiple of q at or above s is s + 2*t/2 with t = -s mod q,
// plus q when t is odd; q itself is skipped (first crossed multiple 3q).
#include "primes/range_sieve.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "driver/util.h"
#include "primes/small_primes.h"

namespace {

// The primes 3 .. 31 are applied a word at a time: their pattern word has
// bits 0, q, 2q, ... below 32, and 32 mod q moves the offset to the next word.
constexpr uint32_t pattern_count = 10;
constexpr uint32_t pattern_prime[pattern_count] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
constexpr uint32_t pattern_word[pattern_count] = {0x49249249, 0x42108421, 0x10204081, 0x00400801,
                                                  0x04002001, 0x00020001, 0x00080001, 0x00800001,
                                                  0x20000001, 0x80000001};
constexpr uint32_t pattern_step[pattern_count] = {2, 2, 4, 10, 6, 15, 13, 9, 3, 1};

// Primes below this many bits hit a segment several times and are applied
// segment by segment; 16 KiB segments stay in the first-level cache while
// the stretch (512 KiB by default) does not.
constexpr uint32_t segment_words = 4096;
constexpr uint32_t segment_bits = 32 * segment_words;

// Above this end the square root no longer fits the 31-bit limit.
constexpr uint64_t limit_square_max = 0x3FFFFFFF00000001ull;
constexpr uint32_t limit_max = 0x7FFFFFFFu;
constexpr uint32_t least_limit = 31;

uint32_t first_multiple_offset(uint64_t s, uint32_t q) {
  uint32_t r = static_cast<uint32_t>(s % q);
  uint32_t t = r ? q - r : 0;
  if (t & 1) t += q;
  uint32_t offset = t / 2;
  if (s <= q) offset += q; // q lies in the range: keep it, start at 3q
  return offset;
}

// Clears bits o, o + q, ... below stop; returns the first offset at or above
// stop. Unrolled by four: the small primes spend most of the sieve's time here.
inline uint32_t cross_off(uint32_t* bitmap, uint32_t o, uint32_t q, uint32_t stop) {
  if (stop > 3 * q) {
    for (uint32_t last = stop - 3 * q; o < last; o += 4 * q) {
      uint32_t o1 = o + q, o2 = o + 2 * q, o3 = o + 3 * q;
      bitmap[o >> 5] &= ~(1u << (o & 31));
      bitmap[o1 >> 5] &= ~(1u << (o1 & 31));
      bitmap[o2 >> 5] &= ~(1u << (o2 & 31));
      bitmap[o3 >> 5] &= ~(1u << (o3 & 31));
    }
  }
  for (; o < stop; o += q) bitmap[o >> 5] &= ~(1u << (o & 31));
  return o;
}

// Writes words [from, to) from the pattern primes alone (no prior clearing).
// An offset reaches q or more only in the first word of a range that starts
// at or below q, hence the 64-bit shift and the reduction before each step.
void fill_patterns(uint32_t* offset, uint32_t* bitmap, uint32_t from, uint32_t to) {
  uint32_t o[pattern_count];
  for (uint32_t j = 0; j < pattern_count; ++j) o[j] = offset[j];
  for (uint32_t w = from; w < to; ++w) {
    uint64_t marks = 0;
    for (uint32_t j = 0; j < pattern_count; ++j) marks |= uint64_t{pattern_word[j]} << o[j];
    bitmap[w] = ~static_cast<uint32_t>(marks);
    for (uint32_t j = 0; j < pattern_count; ++j) {
      uint32_t q = pattern_prime[j];
      uint32_t v = o[j] >= q ? o[j] - q : o[j];
      o[j] = v >= pattern_step[j] ? v - pattern_step[j] : v + q - pattern_step[j];
    }
  }
  for (uint32_t j = 0; j < pattern_count; ++j) offset[j] = o[j];
}

uint32_t default_limit(uint64_t end) {
  if (end > limit_square_max) return limit_max;
  return static_cast<uint32_t>(std::sqrt(static_cast<double>(end)));
}

// Joins, in table order, every prime whose square lies below the new
// position, crossing it off this stretch from its first multiple at or above
// base. Returns the new active count.
uint32_t activate_primes(range_sieve* s, uint32_t* bitmap, uint32_t bits, uint64_t base) {
  const uint32_t* entries = g_small_primes.entries;
  uint32_t k = s->active_count;
  for (; k < s->prime_count; ++k) {
    uint32_t q = entries[k];
    if (uint64_t{q} * q >= s->position) break;
    uint32_t o = cross_off(bitmap, first_multiple_offset(base, q), q, bits);
    s->offset[k] = o - bits;
  }
  return k;
}

} // namespace

range_sieve* range_sieve_create(uint64_t start, uint64_t end, uint32_t limit) {
  auto* s = static_cast<range_sieve*>(alloc_or_exit(sizeof(range_sieve)));
  *s = range_sieve{};
  s->position = (start < 2 ? 2 : start) | 1;
  s->end = end | 1;
  uint32_t effective = std::max(limit ? limit : default_limit(s->end), least_limit);
  const uint32_t* entries = g_small_primes.entries;
  uint32_t tabled = entries ? static_cast<uint32_t>(std::upper_bound(entries, entries + g_small_primes.count,
                                                                     effective) - entries)
                            : 0;
  s->prime_count = std::max(tabled, pattern_count);
  s->active_count = pattern_count;
  s->offset = static_cast<uint32_t*>(alloc_or_exit(size_t{s->prime_count} * sizeof(uint32_t)));
  for (uint32_t j = 0; j < pattern_count; ++j) s->offset[j] = first_multiple_offset(s->position, pattern_prime[j]);
  return s;
}

void range_sieve_destroy(range_sieve* s) {
  if (!s) return;
  free(s->offset);
  free(s);
}

// max_words is at most 2^26 (a 2^28-byte block), so bit offsets fit 32 bits.
uint32_t range_sieve_next(range_sieve* s, uint32_t* bitmap, uint32_t max_words, uint64_t* base) {
  *base = s->position;
  if (s->position >= s->end) return 0;
  uint64_t left = s->end - s->position;
  uint32_t bits, words;
  if (left < 64 * uint64_t{max_words}) {
    bits = static_cast<uint32_t>(left / 2);
    words = (bits + 31) / 32;
    s->position = s->end;
  } else {
    bits = 32 * max_words;
    words = max_words;
    s->position += 64 * uint64_t{max_words};
  }

  const uint32_t* entries = g_small_primes.entries;
  uint32_t* offset = s->offset;
  uint32_t active = s->active_count;
  // Active primes are a sorted prefix: [pattern_count, split) are the ones
  // that hit a segment more than once.
  uint32_t split = pattern_count;
  if (active > pattern_count)
    split = static_cast<uint32_t>(std::lower_bound(entries + pattern_count, entries + active, segment_bits) -
                                  entries);
  for (uint32_t from = 0; from < words; from += segment_words) {
    uint32_t to = std::min(words, from + segment_words);
    fill_patterns(offset, bitmap, from, to);
    uint32_t stop = std::min(bits, 32 * to);
    for (uint32_t k = pattern_count; k < split; ++k) offset[k] = cross_off(bitmap, offset[k], entries[k], stop);
  }
  for (uint32_t k = pattern_count; k < split; ++k) offset[k] -= bits;
  for (uint32_t k = split; k < active; ++k) offset[k] = cross_off(bitmap, offset[k], entries[k], bits) - bits;

  s->active_count = activate_primes(s, bitmap, bits, *base);
  if (bits % 32) bitmap[words - 1] &= (1u << (bits % 32)) - 1;
  return words;
}
