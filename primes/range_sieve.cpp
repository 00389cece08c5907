// Segmented sieve of Eratosthenes over odd numbers, one stretch per call.
// Invariant between calls: offset[k] of an active prime is the bit of its next
// odd multiple relative to the next stretch. For a stretch at odd s, the first
// odd multiple of q at or above s is s + 2*t/2 with t = -s mod q, plus q when
// t is odd; q itself is skipped (first crossed multiple 3q). The pattern
// primes 3..31 need no stored state: their marks follow from the position.
// Bit i of word w is bit i % 8 of byte 4*w + i / 8 (little-endian words),
// which lets the pattern copy and the small primes work on bytes.
#include "primes/range_sieve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/helper_pool.h"
#include "base/util.h"
#include "primes/sieve_buckets.h"
#include "primes/sieve_tunables.h"
#include "primes/small_primes.h"

static_assert(std::endian::native == std::endian::little, "bitmap words are read as bytes");

namespace {

using sieve_tunables::segment_bits;
using sieve_tunables::segment_words;
using sieve_tunables::medium_segment_bits;
using sieve_tunables::medium_segment_words;
using sieve_tunables::unrolled_prime_max;
using sieve_tunables::max_parts;
using sieve_tunables::min_part_words;
using sieve_tunables::max_part_primes;
constexpr uint32_t segment_bytes = 4 * segment_words;

// The ten pattern primes 3 .. 31, applied a whole word at a time.
constexpr uint32_t pattern_count = 10;
constexpr uint32_t pattern_prime[pattern_count] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};

// Pre-sieved patterns of the pattern primes in three groups (3*5*7*11*13,
// 17*19*23, 29*31). Bit j of a group's table is set when 2j + 1 has no
// factor in the group; the table repeats every period bytes (8*period bits,
// a multiple of the period), and holds a segment more so that any segment
// is one run without wrapping. A stretch word is then the AND of three
// unaligned byte runs instead of ten shifts, ORs and offset updates.
// Measured: 1.2x on the whole sieve at p ~ 1e12 (1.47e9 -> 1.77e9 numbers/s).
struct pattern_group {
  uint32_t period;   // product of the group's primes
  uint32_t inverse8; // 8^-1 mod period: bit u is at byte u * inverse8 mod period
  uint8_t* keep;     // period + segment_bytes bytes
};

constexpr uint32_t group_count = 3;
constexpr uint32_t group_first[group_count + 1] = {0, 5, 8, 10}; // pattern_prime ranges
constexpr uint32_t group_period[group_count] = {3 * 5 * 7 * 11 * 13, 17 * 19 * 23, 29 * 31};

uint8_t keep_0[group_period[0] + segment_bytes];
uint8_t keep_1[group_period[1] + segment_bytes];
uint8_t keep_2[group_period[2] + segment_bytes];

struct pattern_tables {
  pattern_group group[group_count];
};

pattern_tables build_pattern_tables() {
  pattern_tables t{};
  uint8_t* keep[group_count] = {keep_0, keep_1, keep_2};
  for (uint32_t g = 0; g < group_count; ++g) {
    uint32_t period = group_period[g], bytes = period + segment_bytes;
    uint32_t inverse = 1;
    while (8ull * inverse % period != 1) ++inverse;
    for (uint32_t i = 0; i < bytes; ++i) keep[g][i] = 0xFF;
    for (uint32_t j = group_first[g]; j < group_first[g + 1]; ++j) {
      uint32_t q = pattern_prime[j];
      // 2u + 1 is a multiple of q exactly when u = (q - 1)/2 mod q.
      for (uint64_t u = (q - 1) / 2; u < 8ull * bytes; u += q)
        keep[g][u >> 3] &= static_cast<uint8_t>(~(1u << (u & 7)));
    }
    t.group[g] = {period, inverse, keep[g]};
  }
  return t;
}

const pattern_tables& patterns() {
  static const pattern_tables tables = build_pattern_tables();
  return tables;
}

// Writes words [from, to) of a stretch from the pattern primes alone (no
// prior clearing); u is the number (x - 1)/2 of the first odd x of word from.
void fill_patterns(const pattern_tables& t, uint32_t* bitmap, uint64_t u, uint32_t from, uint32_t to) {
  const uint8_t* run[group_count];
  for (uint32_t g = 0; g < group_count; ++g) {
    const pattern_group& pg = t.group[g];
    run[g] = pg.keep + (u % pg.period) * pg.inverse8 % pg.period;
  }
  auto* dst = reinterpret_cast<uint8_t*>(bitmap + from);
  const uint8_t *a = run[0], *b = run[1], *c = run[2];
  for (uint32_t i = 0, n = 4 * (to - from); i < n; ++i) dst[i] = a[i] & b[i] & c[i];
}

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
// stop. Unrolled by four for the primes that hit a stretch several times.
// With stop <= 2^31 and q < 2^31 every o + q below stop + q fits 32 bits, and
// so does o + 4q in the unrolled loop, which needs 3q < stop; 3q itself does
// not fit once q > 2^32/3 (primes that sieve from p ~ 2.05e18 on), so the
// entry test is made in 64 bits.
inline uint32_t cross_off(uint32_t* bitmap, uint32_t o, uint32_t q, uint32_t stop) {
  if (stop > uint64_t{3} * q) {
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

// Crossings of a small prime, eight at a time. Eight steps of q bits are q
// bytes, so with q = 8d + r and o = 8a + b the k-th crossing of a round is
// bit (b + k*r) % 8 of byte a + k*d + (b + k*r) / 8: fixed masks and byte
// displacements for each (r, b), one AND with an immediate per crossing.
// Measured: 1.17x on the whole sieve at p ~ 1e12 over cross_off alone.
template <uint32_t r, uint32_t b>
uint32_t cross_eight(uint8_t* bytes, uint32_t o, uint32_t q, uint32_t stop) {
  if (o + 7 * q < stop) {
    uint32_t rounds = (stop - 1 - o - 7 * q) / (8 * q) + 1;
    size_t a = o >> 3; // byte of the round's first crossing
    const size_t d = q >> 3;
    constexpr auto mask = [](uint32_t k) { return static_cast<uint8_t>(~(1u << ((b + k * r) & 7))); };
    constexpr auto carry = [](uint32_t k) { return static_cast<size_t>((b + k * r) >> 3); };
    for (uint32_t i = 0; i < rounds; ++i, a += q) {
      uint8_t* p = bytes + a;
      p[carry(0)] &= mask(0);
      p[d + carry(1)] &= mask(1);
      p[2 * d + carry(2)] &= mask(2);
      p[3 * d + carry(3)] &= mask(3);
      p[4 * d + carry(4)] &= mask(4);
      p[5 * d + carry(5)] &= mask(5);
      p[6 * d + carry(6)] &= mask(6);
      p[7 * d + carry(7)] &= mask(7);
    }
    o += rounds * 8 * q;
  }
  for (; o < stop; o += q) bytes[o >> 3] &= static_cast<uint8_t>(~(1u << (o & 7)));
  return o;
}

using cross_fn = uint32_t (*)(uint8_t*, uint32_t, uint32_t, uint32_t);

template <size_t... i>
constexpr auto make_cross_table(std::index_sequence<i...>) {
  return std::array<cross_fn, sizeof...(i)>{&cross_eight<2 * (i / 8) + 1, i % 8>...};
}
// Indexed by (q % 8) / 2 * 8 + o % 8.
constexpr auto cross_table = make_cross_table(std::make_index_sequence<32>{});

inline uint32_t cross_small(uint32_t* bitmap, uint32_t o, uint32_t q, uint32_t stop) {
  return cross_table[(q & 7) / 2 * 8 + (o & 7)](reinterpret_cast<uint8_t*>(bitmap), o, q, stop);
}

// floor(sqrt(end)): the double's root may be one off above 2^52, so it is
// corrected with exact products (r < 2^31 here, r * r fits 64 bits).
uint32_t default_limit(uint64_t end) {
  if (end > limit_square_max) return limit_max;
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(end)));
  while (r * r > end) --r;
  while ((r + 1) * (r + 1) <= end) ++r;
  return static_cast<uint32_t>(r);
}

// Joins, in table order, every prime whose square lies below the new
// position, crossing it off this stretch from its first multiple at or above
// base. Returns the new active count.
// A bucket prime is filed under its next multiple, counted from the origin.
uint32_t activate_primes(range_sieve* s, uint32_t* bitmap, uint32_t bits, uint64_t base) {
  const uint32_t* entries = g_small_primes.entries;
  uint32_t k = s->active_count;
  for (; k < s->bucket_from; ++k) {
    uint32_t q = entries[k];
    if (uint64_t{q} * q >= s->position) return k;
    uint32_t o = cross_off(bitmap, first_multiple_offset(base, q), q, bits);
    s->offset[k] = o - bits;
  }
  const uint64_t first = (base - s->origin) / 2;
  for (; k < s->prime_count; ++k) {
    uint32_t q = entries[k];
    if (uint64_t{q} * q >= s->position) break;
    uint32_t o = cross_off(bitmap, first_multiple_offset(base, q), q, bits);
    sieve_buckets_add(s->buckets, q, first + o);
  }
  return k;
}

} // namespace

uint32_t range_sieve_limit(uint64_t end, uint32_t limit) {
  return std::max(limit ? limit : default_limit(end | 1), least_limit);
}

range_sieve* range_sieve_create(uint64_t start, uint64_t end, uint32_t limit) {
  auto* s = static_cast<range_sieve*>(alloc_or_exit(sizeof(range_sieve)));
  *s = range_sieve{};
  s->position = (start < 2 ? 2 : start) | 1;
  s->end = end | 1;
  uint32_t effective = range_sieve_limit(s->end, limit);
  const uint32_t* entries = g_small_primes.entries;
  uint32_t tabled = entries ? static_cast<uint32_t>(std::upper_bound(entries, entries + g_small_primes.count,
                                                                     effective) - entries)
                            : 0;
  s->prime_count = std::max(tabled, pattern_count);
  s->active_count = pattern_count;
  s->origin = s->position;
  s->bucket_from = s->prime_count;
  if (s->prime_count > pattern_count && entries[s->prime_count - 1] >= sieve_tunables::bucket_prime_min) {
    s->bucket_from = static_cast<uint32_t>(
        std::lower_bound(entries + pattern_count, entries + s->prime_count, sieve_tunables::bucket_prime_min) -
        entries);
    s->buckets = sieve_buckets_create(entries[s->prime_count - 1]);
  }
  // Entries 0..9 stay unused: the pattern primes' marks follow from the position.
  s->offset = static_cast<uint32_t*>(alloc_or_exit(size_t{s->bucket_from} * sizeof(uint32_t)));
  for (uint32_t j = 0; j < pattern_count; ++j) s->offset[j] = 0;
  patterns(); // built once per process, before any stretch needs them
  return s;
}

void range_sieve_destroy(range_sieve* s) {
  if (!s) return;
  free(s->offset);
  sieve_buckets_destroy(s->buckets);
  for (uint32_t* part : s->part_offset) free(part);
  free(s);
}

namespace {

// Sieves bits [0, bits) of a span of whole words that begins at the odd
// number base: pattern words, then every active prime from offset[k] (the bit
// of its next crossing relative to the span), left relative to the span's end.
// With skip > 0 the primes from index skip_from on (all above skip) that
// cross the span at most once are left relative to the span's end plus skip
// bits instead, in the same pass. Returns the first index so left.
uint32_t sieve_span(uint32_t* offset, uint32_t active, uint32_t* bitmap, uint64_t base, uint32_t bits,
                    uint32_t skip = 0, uint32_t skip_from = UINT32_MAX) {
  const uint32_t words = (bits + 31) / 32;
  const uint32_t* entries = g_small_primes.entries;
  const pattern_tables& tables = patterns();
  // Active primes are a sorted prefix: [pattern_count, small) are crossed
  // eight at a time, [small, split) hit a segment more than once.
  uint32_t small = pattern_count, split = pattern_count;
  if (active > pattern_count) {
    small = static_cast<uint32_t>(std::lower_bound(entries + pattern_count, entries + active, unrolled_prime_max) -
                                  entries);
    split = static_cast<uint32_t>(std::lower_bound(entries + small, entries + active, medium_segment_bits) - entries);
  }
  const uint64_t u = (base - 1) / 2;
  for (uint32_t outer = 0; outer < words; outer += medium_segment_words) {
    uint32_t outer_to = std::min(words, outer + medium_segment_words);
    for (uint32_t from = outer; from < outer_to; from += segment_words) {
      uint32_t to = std::min(outer_to, from + segment_words);
      fill_patterns(tables, bitmap, u + 32ull * from, from, to);
      uint32_t stop = std::min(bits, 32 * to);
      for (uint32_t k = pattern_count; k < small; ++k) offset[k] = cross_small(bitmap, offset[k], entries[k], stop);
    }
    uint32_t stop = std::min(bits, 32 * outer_to);
    for (uint32_t k = small; k < split; ++k) offset[k] = cross_off(bitmap, offset[k], entries[k], stop);
  }
  for (uint32_t k = pattern_count; k < split; ++k) offset[k] -= bits;
  // Primes above the span cross it at most once: no inner loop to leave,
  // which gained 6% at p ~ 2^50 (none at 1e12, where there are none).
  uint32_t far = static_cast<uint32_t>(std::lower_bound(entries + split, entries + active, bits) - entries);
  for (uint32_t k = split; k < far; ++k) offset[k] = cross_off(bitmap, offset[k], entries[k], bits) - bits;
  const uint32_t merged = std::max(far, std::min(skip_from, active));
  for (uint32_t k = far; k < merged; ++k) {
    uint32_t o = offset[k];
    if (o < bits) {
      bitmap[o >> 5] &= ~(1u << (o & 31));
      o += entries[k];
    }
    offset[k] = o - bits;
  }
  // Near 2^62 these are most of the 1e8 sieving primes and each visit is a
  // cache miss, so the skip is folded into this one pass: o - bits is below
  // q, and q > skip, so at most one q is added back.
  for (uint32_t k = merged; k < active; ++k) {
    const uint32_t q = entries[k];
    uint32_t o = offset[k];
    if (o < bits) {
      bitmap[o >> 5] &= ~(1u << (o & 31));
      o += q;
    }
    o -= bits;
    offset[k] = o >= skip ? o - skip : o + q - skip;
  }
  return merged;
}

// A stretch being sieved in parts on the helper pool.
struct stretch_parts {
  range_sieve* sieve;
  uint32_t* bitmap;
  uint64_t base;
  uint32_t bits, part_words, parts, active;
};

// Part j starts at bit b = 32 * j * part_words: each prime's first crossing
// at or above b follows from its crossing o relative to the stretch, which
// the other parts read at the same time, so the part works on its own copy.
void sieve_part(void* ctx, uint32_t j) {
  const auto& t = *static_cast<const stretch_parts*>(ctx);
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t* from = t.sieve->offset;
  uint32_t* offset = t.sieve->part_offset[j];
  const uint32_t b = 32 * j * t.part_words;
  for (uint32_t k = pattern_count; k < t.active; ++k) {
    const uint32_t o = from[k], q = entries[k];
    if (o >= b) {
      offset[k] = o - b;
    } else {
      const uint32_t r = (b - o) % q;
      offset[k] = r ? q - r : 0;
    }
  }
  const uint32_t bits = j + 1 < t.parts ? 32 * t.part_words : t.bits - b;
  sieve_span(offset, t.active, t.bitmap + j * t.part_words, t.base + 2 * uint64_t{b}, bits);
}

// How many parts a stretch of this many words is sieved in, 1 for none.
uint32_t part_count(const range_sieve* s, uint32_t words) {
  if (s->whole_stretches || s->prime_count > max_part_primes) return 1;
  const uint32_t helpers = helper_pool_helpers();
  return std::clamp(std::min(words / min_part_words, helpers + 1), 1u, max_parts);
}

} // namespace

namespace {

// The skip after a stretch: the position moves on by skip_bits odd numbers
// (to the end when fewer are left), and the offsets of the active primes
// not moved in the sieving pass (below index folded, and those that joined
// at the stretch's end) by skip_bits mod q.
void skip_on(range_sieve* s, uint32_t folded, uint32_t was_active) {
  if ((s->end - s->position) / 2 <= s->skip_bits) {
    s->position = s->end;
    return;
  }
  if (s->buckets) {
    const uint64_t from = (s->position - s->origin) / 2;
    sieve_buckets_skip(s->buckets, from, from + s->skip_bits);
  }
  s->position += 2 * s->skip_bits;
  const uint32_t* entries = g_small_primes.entries;
  uint32_t* offset = s->offset;
  auto move = [&](uint32_t from, uint32_t to) {
    const uint32_t listed = std::min(to, s->skip_count);
    for (uint32_t k = from; k < listed; ++k) {
      const uint32_t o = offset[k], d = s->skip_mod[k];
      offset[k] = o >= d ? o - d : o + entries[k] - d;
    }
    const uint32_t d = static_cast<uint32_t>(s->skip_bits); // below the primes from skip_count on
    for (uint32_t k = std::max(from, listed); k < to; ++k) {
      const uint32_t o = offset[k];
      offset[k] = o >= d ? o - d : o + entries[k] - d;
    }
  };
  move(pattern_count, std::min(folded, was_active));
  move(std::max(was_active, pattern_count), std::min(s->active_count, s->bucket_from));
}

} // namespace

void range_sieve_set_skip(range_sieve* s, uint64_t bits, const uint32_t* skip_mod, uint32_t skip_count,
                          uint32_t period) {
  s->skip_bits = bits;
  s->skip_period = std::max(period, 1u);
  s->stretches_since_skip = 0;
  s->skip_mod = skip_mod;
  s->skip_count = skip_count;
  s->whole_stretches = true;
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

  const uint32_t parts = part_count(s, words);
  // A cursor that skips after each stretch (never one in parts) folds the
  // skip of the primes above it into the sieving pass.
  bool skipping = false;
  if (s->skip_bits != 0 && ++s->stretches_since_skip == s->skip_period) {
    s->stretches_since_skip = 0;
    skipping = s->position < s->end;
  }
  // Primes before bucket_from are visited here, the others in their buckets.
  const uint32_t visited = std::min(s->active_count, s->bucket_from);
  uint32_t folded = visited;
  if (parts == 1) {
    folded = sieve_span(s->offset, visited, bitmap, *base, bits,
                        skipping ? static_cast<uint32_t>(s->skip_bits) : 0,
                        skipping ? std::max(s->skip_count, pattern_count) : UINT32_MAX);
  } else {
    for (uint32_t j = 0; j < parts; ++j)
      if (!s->part_offset[j])
        s->part_offset[j] = static_cast<uint32_t*>(alloc_or_exit(size_t{s->bucket_from} * sizeof(uint32_t)));
    // Parts of whole segments; the last one takes the rest.
    const uint32_t part_words = (words / parts) / segment_words * segment_words;
    stretch_parts t{s, bitmap, *base, bits, part_words, parts, visited};
    helper_pool_run(parts, sieve_part, &t);
    // The last part's offsets are relative to the stretch's end.
    std::swap(s->offset, s->part_offset[parts - 1]);
  }
  // Once every word is written: the buckets only clear bits.
  if (s->buckets && s->active_count > s->bucket_from)
    sieve_buckets_cross(s->buckets, bitmap, (*base - s->origin) / 2, bits);
  // A pattern prime inside the range is not crossed off by its own pattern.
  if (*base <= pattern_prime[pattern_count - 1]) {
    for (uint32_t q : pattern_prime) {
      if (q < *base || (q - *base) / 2 >= bits) continue;
      uint32_t i = static_cast<uint32_t>((q - *base) / 2);
      bitmap[i >> 5] |= 1u << (i & 31);
    }
  }

  const uint32_t was_active = s->active_count;
  s->active_count = activate_primes(s, bitmap, bits, *base);
  if (bits % 32) bitmap[words - 1] &= (1u << (bits % 32)) - 1;
  if (skipping) skip_on(s, folded, was_active);
  return words;
}

namespace {

struct offsets_out {
  const uint32_t *first, *last; // the table primes asked for
  uint64_t position_bit;
  uint32_t* out;
};

void store_offset(void* ctx, uint32_t q, uint64_t x) {
  const auto& o = *static_cast<const offsets_out*>(ctx);
  const uint32_t* e = std::lower_bound(o.first, o.last, q);
  o.out[e - o.first] = static_cast<uint32_t>(x - o.position_bit);
}

} // namespace

void range_sieve_offsets(const range_sieve* s, uint32_t from, uint32_t to, uint32_t* out) {
  const uint32_t* entries = g_small_primes.entries;
  to = std::min(to, s->active_count);
  for (uint32_t k = from; k < std::min(to, s->bucket_from); ++k) out[k - from] = s->offset[k];
  if (!s->buckets || to <= std::max(from, s->bucket_from)) return;
  const uint32_t k0 = std::max(from, s->bucket_from);
  offsets_out o{entries + from, entries + to, (s->position - s->origin) / 2, out};
  sieve_buckets_visit(s->buckets, o.position_bit, entries[k0], entries[to - 1] + 1, store_offset, &o);
}
