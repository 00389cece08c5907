// range_sieve against independent references: reference_primes for full
// sieves, a plain byte sieve by the reference's primes for partial sieves
// (limit-based), and Miller-Rabin near 2^62. Each walk also checks the
// stretch protocol: consecutive bases, full stretches of max_words words, a
// last stretch of ceil(b/32) words with nothing past the end, then 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/helper_pool.h"
#include "primes/range_sieve.h"
#include "primes/small_primes.h"
#include "tests/support/brute_force.h"

namespace {

struct walk_result {
  std::vector<uint64_t> numbers; // set bits, in order
  uint32_t stretches = 0;
};

// Walks the whole range; stretch j asks for sizes[j % sizes.size()] words.
walk_result walk(uint64_t start, uint64_t end, uint32_t limit, const std::vector<uint32_t>& sizes) {
  walk_result out;
  range_sieve* s = range_sieve_create(start, end, limit);
  uint64_t first = (start < 2 ? 2 : start) | 1, last = end | 1;
  std::vector<uint32_t> bitmap(*std::max_element(sizes.begin(), sizes.end()), 0xA5A5A5A5u);
  uint64_t expected_base = first, base = 0;
  uint32_t max_words = sizes[0];
  while (uint32_t words = range_sieve_next(s, bitmap.data(), max_words, &base)) {
    EXPECT_EQ(base, expected_base);
    uint64_t left = last - base;
    uint64_t expect_words = left < 64ull * max_words ? (left / 2 + 31) / 32 : max_words;
    EXPECT_EQ(words, expect_words) << "stretch at " << base;
    for (uint32_t w = 0; w < words; ++w)
      for (uint32_t bits = bitmap[w]; bits; bits &= bits - 1)
        out.numbers.push_back(base + 2 * (32 * w + std::countr_zero(bits)));
    expected_base = base + 64ull * words;
    ++out.stretches;
    if (out.stretches > 1u << 22) break;
    max_words = sizes[out.stretches % sizes.size()];
  }
  EXPECT_EQ(base, std::max(first, last)) << "base of the final empty call";
  EXPECT_EQ(range_sieve_next(s, bitmap.data(), max_words, &base), 0u) << "a second call at the end";
  range_sieve_destroy(s);
  for (uint64_t x : out.numbers) {
    EXPECT_LT(x, last) << "bit past the end";
    EXPECT_GE(x, first);
  }
  return out;
}

walk_result walk(uint64_t start, uint64_t end, uint32_t limit, uint32_t max_words) {
  return walk(start, end, limit, std::vector<uint32_t>{max_words});
}

// Odd x in [lo, hi) with no prime factor q <= limit other than x itself:
// a byte per integer, crossed from max(2q, ceil(lo/q)*q) by the reference's primes.
std::vector<uint64_t> partial_reference(uint64_t lo, uint64_t hi, uint32_t limit) {
  lo = (lo < 2 ? 2 : lo) | 1;
  std::vector<uint64_t> out;
  if (hi <= lo) return out;
  std::vector<uint8_t> keep(hi - lo, 1);
  // The primes of the last limit asked for, kept for walks that ask per stretch.
  static std::vector<uint64_t> primes;
  static uint32_t primes_limit = 0;
  if (primes_limit != limit) primes = reference_primes(3, uint64_t{limit} + 1), primes_limit = limit;
  for (uint64_t q : primes) {
    uint64_t m = std::max(2 * q, (lo + q - 1) / q * q);
    for (; m < hi; m += q) keep[m - lo] = 0;
  }
  for (uint64_t x = lo; x < hi; x += 2)
    if (keep[x - lo]) out.push_back(x);
  return out;
}

// A walk over [start, end) in stretches of the given sizes (the last one
// repeated) with the limit (0: the default, the square root of end|1).
struct walk_case {
  uint64_t start, end;
  uint32_t limit;
  std::vector<uint32_t> sizes;
};

// Each walk's numbers against the byte sieve of the same window and limit.
void expect_walks_match_byte_sieve(const std::vector<walk_case>& cases) {
  for (const walk_case& r : cases) {
    SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " limit " << r.limit
                                    << " first size " << r.sizes[0]);
    uint32_t limit = r.limit ? r.limit : static_cast<uint32_t>(std::sqrt(static_cast<double>(r.end | 1)));
    EXPECT_EQ(walk(r.start, r.end, r.limit, r.sizes).numbers,
              partial_reference(r.start, r.end | 1, std::max<uint32_t>(limit, 31)));
  }
}

class RangeSieve : public ::testing::Test {
protected:
  static void SetUpTestSuite() { small_primes_init(1u << 21); }
};

// Full sieves (no limit: sqrt of the end) against reference_primes.
TEST_F(RangeSieve, FullSievesMatchReferencePrimes) {
  struct row {
    uint64_t start, end;
    uint32_t words;
  } rows[] = {
      {0, 1000, 1},       {1, 1000, 3},        {2, 1000, 64},        {3, 1000, 2048},
      {3, 4, 1},          {3, 5, 1},           {4, 6, 1},            {4, 7, 1},
      {9, 10, 1},         {25, 26, 1},         {3, 3 + 64, 1},       {3, 3 + 64 * 5, 5},
      {3, 3 + 64 * 5 * 7, 5}, {0, 1000000, 4096}, {0, 1000000, 4097}, {1000001, 3000000, 4096},
      {3, 2000000, 10000}, {12345, 12345 + 64 * 33 - 2, 33}, {999, 999 + 64 * 4096 + 2, 4096},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " words " << r.words);
    uint64_t lo = (r.start < 2 ? 2 : r.start) | 1, hi = r.end | 1;
    EXPECT_EQ(walk(r.start, r.end, 0, r.words).numbers, reference_primes(lo, hi));
  }
}

// A range of exactly k*64*W numbers: k full stretches, then the empty call.
TEST_F(RangeSieve, ExactMultipleOfTheStretch) {
  for (uint32_t words : {1u, 2u, 31u, 32u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "words " << words);
    uint64_t start = 1000003, end = start + 3 * 64ull * words;
    walk_result r = walk(start, end, 0, words);
    EXPECT_EQ(r.stretches, 3u);
    EXPECT_EQ(r.numbers, reference_primes(start, end));
  }
}

// Limits below 31 act as 31; other limits leave composites whose prime
// factors all exceed the limit, and keep tabled primes inside the range.
TEST_F(RangeSieve, LimitedSievesMatchPartialReference) {
  struct row {
    uint64_t start, end;
    uint32_t limit, words;
  } rows[] = {
      {0, 5000, 3, 1},           {3, 5000, 30, 7},          {3, 5000, 31, 64},
      {3, 200000, 37, 4096},     {3, 200000, 100, 3},       {10000, 400000, 100, 100},
      {3, 3000000, 46348, 4096}, {1u << 30, (1u << 30) + 3000000, 1000, 4096},
      {3, 1000000, 1u << 21, 2048},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " limit " << r.limit);
    EXPECT_EQ(walk(r.start, r.end, r.limit, r.words).numbers,
              partial_reference(r.start, r.end | 1, std::max<uint32_t>(r.limit, 31)));
  }
  // 101 * 103 survives a sieve limited to 100 and goes with limit 101.
  EXPECT_EQ(walk(10401, 10405, 100, 1).numbers, std::vector<uint64_t>{10403});
  EXPECT_TRUE(walk(10401, 10405, 101, 1).numbers.empty());
}

// Random ranges near 2^40 with small widths and assorted stretch sizes.
TEST_F(RangeSieve, RandomRangesNear2To40) {
  uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const uint32_t word_choices[] = {1, 7, 64, 1000, 4096, 5000};
  for (int i = 0; i < 12; ++i) {
    uint64_t start = (1ull << 40) + rng() % (1ull << 36);
    uint64_t end = start + rng() % 1500000;
    uint32_t words = word_choices[rng() % 6];
    SCOPED_TRACE(testing::Message() << "start " << start << " end " << end << " words " << words);
    EXPECT_EQ(walk(start, end, 0, words).numbers, reference_primes(start | 1, end | 1));
  }
}

// Near 2^62 with limit 2^21 (the table of this suite): the survivors are
// exactly the numbers without a prime factor <= 2^21, on byte sieves of
// the same windows. The first multiples there need the full 64-bit remainder.
TEST_F(RangeSieve, RandomRangesNear2To62WithLimit) {
  uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int i = 0; i < 3; ++i) {
    uint64_t start = (1ull << 62) - 1 - rng() % (1ull << 58);
    uint64_t end = start + rng() % 300000;
    uint32_t words = i == 0 ? 1 : 4096;
    SCOPED_TRACE(testing::Message() << "start " << start << " end " << end << " words " << words);
    EXPECT_EQ(walk(start, end, 1u << 21, words).numbers, partial_reference(start, end | 1, 1u << 21));
  }
}

// Stretches that span several cache segments, odd sizes and sizes that
// change from call to call, starts below, across and above 2^32 and near
// 2^62, limits given and default, against the byte sieve of the same window.
// A default limit is the square root of end|1 (the table reaches it here).
// The first stretch of a walk activates the primes; the later ones show the
// stored offsets at work, so the large sizes come second.
TEST_F(RangeSieve, SegmentAndStretchBoundariesMatchByteSieve) {
  const uint64_t t32 = 1ull << 32, t40 = 1ull << 40, t62 = 1ull << 62;
  const std::vector<walk_case> rows = {
      {0, 3 + 64ull * 8192 * 2 + 1000, 0, {8193}},
      {3, 3000000, 0, {1, 8192, 8191, 8193, 3}},
      {5, 2000000, 37, {8200, 31}},
      {t32 - (1u << 20) - 1, t32 + (1u << 21), 0, {24577}},
      {t32 + 1, t32 + 3000000, 65537, {16385, 7}},
      {t32 + 64ull * 16384, t32 + 64ull * 16384 * 3, 0, {16384}},
      {t32 + 1, t32 + 64ull * (40001 + 100001), 0, {40001, 100001}},
      {t62 - 64ull * (2 * 131072 + 999) - 1, t62 - 1, 1u << 21, {131072, 131072, 999}},
      {t40 + 12345, t40 + 4000000, 0, {20001, 131072}},
      {t62 - 3000001, t62, 1u << 21, {8193, 4097}},
      {t62 - 64ull * 131072 - 1, t62 + 1, 1000, {131072}},
  };
  expect_walks_match_byte_sieve(rows);
}

// A stretch of at least two minimum parts is sieved in parts on the helper
// pool, each part finding its primes' first crossings itself; the last part
// hands its offsets on to the next stretch. Every helper count gives the
// bits of the byte sieve: stretches of 2 to 8 parts with a short last part,
// primes that join in the middle of a walk (at 2^32), a pattern prime in the
// first stretch, bases near 2^62 and a first stretch that only activates.
TEST_F(RangeSieve, StretchesInPartsMatchByteSieveForEveryHelperCount) {
  const uint64_t t32 = 1ull << 32, t40 = 1ull << 40, t62 = 1ull << 62;
  constexpr uint32_t part = sieve_tunables::min_part_words;
  const std::vector<walk_case> rows = {
      {0, 64ull * (2 * part + 5), 0, {2 * part + 3}},
      {t32 - 64ull * part - 1, t32 + 64ull * (3 * part + 77), 0, {3 * part + 77}},
      {t40 + 12345, t40 + 64ull * (8 * part + 3 * part), 0, {1000, 8 * part, 3 * part}},
      {t40 + 1, t40 + 64ull * 9 * part * 2, 0, {9 * part + 4097}},
      {t62 - 64ull * (4 * part + 999) - 1, t62 - 1, 1u << 21, {4 * part, 4 * part, 999}},
  };
  const uint32_t saved = helper_pool_helpers();
  for (const walk_case& r : rows) {
    uint32_t limit = r.limit ? r.limit : static_cast<uint32_t>(std::sqrt(static_cast<double>(r.end | 1)));
    const std::vector<uint64_t> expected = partial_reference(r.start, r.end | 1, std::max<uint32_t>(limit, 31));
    for (uint32_t helpers : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " helpers " << helpers);
      helper_pool_test_set_helpers(helpers);
      EXPECT_EQ(walk(r.start, r.end, r.limit, r.sizes).numbers, expected);
    }
  }
  helper_pool_test_set_helpers(saved);
}

// The top of the range with the full table (every odd prime below 2^31):
// every survivor is prime and every odd prime of the window survives.
TEST(RangeSieveFull, WindowBelow2To62IsExactlyThePrimes) {
  small_primes_init(1u << 31);
  uint64_t end = (1ull << 62) - 1, start = end - 100000;
  walk_result r = walk(start, end, 0, 1024);
  std::vector<uint64_t> expected;
  for (uint64_t x = start | 1; x < end; x += 2)
    if (ref_is_prime(x)) expected.push_back(x);
  EXPECT_EQ(r.numbers, expected);
  EXPECT_EQ(r.numbers.size(), expected.size());
}

// The stored offsets of the active primes lo <= q < hi after a stretch,
// against the next odd multiple of each prime at or above the new position
// computed directly: ceil(position / q) * q, plus q when that is even.
void expect_offsets_follow_the_position(const range_sieve* s, uint64_t lo, uint64_t hi) {
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t* first = std::lower_bound(entries + 10, entries + s->active_count, lo);
  const uint32_t* last = std::lower_bound(first, entries + s->active_count, hi);
  std::vector<uint32_t> offsets(last - first, UINT32_MAX);
  range_sieve_offsets(s, static_cast<uint32_t>(first - entries), static_cast<uint32_t>(last - entries),
                      offsets.data());
  uint32_t wrong = 0;
  for (const uint32_t* e = first; e < last; ++e) {
    const uint64_t q = *e;
    uint64_t m = (s->position + q - 1) / q * q;
    if (!(m & 1)) m += q;
    const uint64_t want = (m - s->position) / 2;
    const uint32_t got = offsets[e - first];
    if (got != want && ++wrong <= 5)
      ADD_FAILURE() << "q " << q << " offset " << got << " want " << want << " at " << s->position;
  }
  EXPECT_EQ(wrong, 0u) << "wrong offsets of primes " << lo << " <= q < " << hi;
}

// The sieving primes from bucket_prime_min on wait in buckets under the
// window of their next multiple. A table to 2^25 holds some 1.8e6 of them.
class RangeSieveBuckets : public ::testing::Test {
protected:
  static void SetUpTestSuite() { small_primes_init(1u << 25); }
};

// Bucket primes against the byte sieve: stretches far shorter than the
// primes (the next multiple of most lies thousands of stretches on), stretches
// of a whole window, one bit less or more, and of one word, limits just at
// and below the first bucket prime, the default limit above it, and ranges
// ending just below and at 2^62, over more than the largest prime.
TEST_F(RangeSieveBuckets, BucketPrimesMatchByteSieve) {
  const uint64_t t40 = 1ull << 40, t46 = 1ull << 46, t62 = 1ull << 62;
  constexpr uint32_t window_words = sieve_tunables::bucket_window_bits / 32;
  const uint32_t first_bucket_prime = 4194319; // the least prime above 2^22
  static_assert(sieve_tunables::bucket_prime_min == 1u << 22, "first_bucket_prime follows it");
  const std::vector<walk_case> rows = {
      {t40 + 1, t40 + 4000000, 1u << 25, {100}},
      {t40 + 12345, t40 + 64ull * (5 * window_words + 77), 1u << 25,
       {window_words, window_words - 1, window_words + 1, 1, 2 * window_words + 3}},
      {t40 + 1, t40 + 20000000, first_bucket_prime, {131072, 4097}},
      {t40 + 1, t40 + 20000000, first_bucket_prime - 1, {131072, 4097}},
      {t46 + 999, t46 + 20000000, 0, {131072, 3 * window_words}},
      // The largest prime's next multiple lies 32 windows on, half the
      // ring, while stretches end inside windows; the range spans it twice.
      {t40 + 1, t40 + 4 * 8388593ull + 1000, 1u << 23, {131071, 4097, 2047}},
      // Stretches longer than the whole ring of windows (32 for this limit).
      {t40 + 1, t40 + 64ull * 300000 * 2 - 999, first_bucket_prime, {300000}},
      {t62 - 20000000, t62 - 1, 1u << 25, {131072, 8191}},
      {t62 - 64ull * 131072 * 2 - 1, t62, 1u << 25, {131072}},
  };
  expect_walks_match_byte_sieve(rows);
}

// A bucket prime q = 32w - 1 crosses the first and the last bit of a stretch
// of w words that starts at an odd multiple m*q: bits 0 and q. With m and
// m + 2 prime and above the limit, q is the only sieving prime of m*q and
// (m + 2)*q, so the two bits tell whether the buckets crossed them. The
// stretch comes second, after one that activated the primes.
TEST_F(RangeSieveBuckets, PrimeHitsTheFirstAndLastBitOfAStretch) {
  const uint32_t limit = 1u << 25;
  struct row {
    uint64_t q_from, near;
  } rows[] = {{1u << 22, 1ull << 62}, {(1u << 24) + 1, 1ull << 50}};
  for (const row& r : rows) {
    uint64_t q = r.q_from | 31;
    while (!ref_is_prime(q)) q += 32;
    const uint32_t words = static_cast<uint32_t>((q + 1) / 32), first_words = 2048;
    uint64_t m = (r.near / q - 3) | 1;
    while (!ref_is_prime(m) || !ref_is_prime(m + 2)) m -= 2;
    ASSERT_GT(m, limit);
    const uint64_t base = m * q, start = base - 64ull * first_words, end = base + 64ull * words + 2 * 1001;
    SCOPED_TRACE(testing::Message() << "q " << q << " m " << m << " words " << words);
    walk_result got = walk(start, end, limit, {first_words, words});
    const std::vector<uint64_t> want = partial_reference(start, end, limit);
    EXPECT_EQ(got.numbers, want);
    EXPECT_EQ(std::count(want.begin(), want.end(), base), 0);
    EXPECT_EQ(std::count(want.begin(), want.end(), base + 2 * q), 0);
    EXPECT_EQ(std::count(got.numbers.begin(), got.numbers.end(), base), 0) << "first bit kept";
    EXPECT_EQ(std::count(got.numbers.begin(), got.numbers.end(), base + 2 * q), 0) << "last bit kept";
  }
}

// A cursor that skips bits odd numbers after every period stretches, as
// the prime source's lanes do: every sieved stretch against the byte sieve of
// its own window, and after each the next multiple of every bucket prime
// and of the primes below them against the position. Skips shorter than a
// window, across windows, longer than every prime (a prime moves on by
// several multiples) and longer than the whole ring of windows.
void expect_skipping_walk(uint64_t start, uint64_t end, uint32_t limit, uint32_t words, uint64_t skip,
                          uint32_t period) {
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t count =
      static_cast<uint32_t>(std::upper_bound(entries, entries + g_small_primes.count, limit) - entries);
  const uint32_t skip_count = static_cast<uint32_t>(std::upper_bound(entries, entries + count, skip) - entries);
  std::vector<uint32_t> skip_mod(skip_count + 1);
  for (uint32_t k = 0; k < skip_count; ++k) skip_mod[k] = static_cast<uint32_t>(skip % entries[k]);
  range_sieve* s = range_sieve_create(start, end, limit);
  range_sieve_set_skip(s, skip, skip_mod.data(), skip_count, period);
  std::vector<uint32_t> bitmap(words);
  const uint64_t last = end | 1;
  uint64_t base = 0, expected = start | 1;
  uint32_t stretches = 0;
  while (uint32_t got_words = range_sieve_next(s, bitmap.data(), words, &base)) {
    ASSERT_EQ(base, expected);
    const uint64_t stop = std::min<uint64_t>(last, base + 64ull * words);
    ASSERT_EQ(got_words, (stop - base) / 2 / 32 + ((stop - base) / 2 % 32 != 0));
    std::vector<uint64_t> got;
    for (uint32_t w = 0; w < got_words; ++w)
      for (uint32_t bits = bitmap[w]; bits; bits &= bits - 1)
        got.push_back(base + 2 * (32 * w + std::countr_zero(bits)));
    EXPECT_EQ(got, partial_reference(base, stop, limit)) << "stretch " << stretches << " at " << base;
    expected = stop;
    if (++stretches % period == 0 && expected < last)
      expected = (last - expected) / 2 <= skip ? last : expected + 2 * skip;
    EXPECT_EQ(s->position, expected);
    if (expected < last) {
      const uint32_t bucket_least = sieve_tunables::bucket_prime_min;
      expect_offsets_follow_the_position(s, bucket_least - (1u << 20), bucket_least + (1u << 20));
      expect_offsets_follow_the_position(s, limit - (1u << 21), limit + 1);
    }
    ASSERT_LT(stretches, 1000u);
  }
  EXPECT_EQ(base, last);
  range_sieve_destroy(s);
}

TEST_F(RangeSieveBuckets, SkipsMoveTheBucketPrimes) {
  const uint64_t t40 = 1ull << 40, t62 = 1ull << 62;
  struct row {
    uint64_t start, end;
    uint32_t words;
    uint64_t skip;
    uint32_t period;
  } rows[] = {
      {t40 + 1, t40 + 6000000, 4096, 1, 1},
      {t40 + 1, t40 + 6000000, 2048, 65535, 1},
      {t40 + 77, t40 + 30000000, 2048, 3 * 65536 + 5, 2},
      {t40 + 1, t40 + 2 * 8 * ((1ull << 25) + 12345), 8192, (1ull << 25) + 12345, 1},
      {t62 - 2 * 6 * 5000000001ull, t62, 4096, 5000000001ull, 1},
      {t62 - 2 * 6 * 100000007ull, t62 - 1, 131072, 100000007ull, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " words " << r.words << " skip "
                                    << r.skip << " period " << r.period);
    expect_skipping_walk(r.start, r.end, 1u << 25, r.words, r.skip, r.period);
  }
}

// Stretches in parts on the helper pool with bucket primes (a table small
// enough for parts): the parts sieve the primes below the buckets, then the
// calling thread crosses the buckets' primes over the whole stretch.
TEST_F(RangeSieveBuckets, StretchesInPartsWithBucketPrimes) {
  const uint64_t t40 = 1ull << 40, t62 = 1ull << 62;
  constexpr uint32_t part = sieve_tunables::min_part_words;
  const uint32_t limit = 12000000; // below max_part_primes primes
  ASSERT_LE(std::upper_bound(g_small_primes.entries, g_small_primes.entries + g_small_primes.count, limit) -
                g_small_primes.entries,
            sieve_tunables::max_part_primes);
  struct row {
    uint64_t start, end;
    std::vector<uint32_t> sizes;
  } rows[] = {
      {t40 + 12345, t40 + 64ull * (2 * part + 3 * part + 5), {2 * part, 3 * part + 77}},
      {t62 - 64ull * (4 * part + 999) - 1, t62 - 1, {1000, 4 * part, 999}},
  };
  const uint32_t saved = helper_pool_helpers();
  for (const row& r : rows) {
    const std::vector<uint64_t> expected = partial_reference(r.start, r.end | 1, limit);
    for (uint32_t helpers : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << "start " << r.start << " end " << r.end << " helpers " << helpers);
      helper_pool_test_set_helpers(helpers);
      EXPECT_EQ(walk(r.start, r.end, limit, r.sizes).numbers, expected);
    }
  }
  helper_pool_test_set_helpers(saved);
}

// At the top of the range every odd prime below 2^31 sieves, so primes above
// 2^32/3 take part, whose 3q and 4q no longer fit 32 bits. Each stretch
// starts at an odd multiple of such a prime, so the prime crosses the
// stretch's first bit and its next crossing lies q bits on, far past the
// stretch. The stretch's numbers must be exactly the primes (Miller-Rabin)
// and every active prime's offset the bit of its next odd multiple.
TEST(RangeSieveFull, PrimesAboveAThirdOf2To32AtTheTopOfTheRange) {
  small_primes_init(1u << 31);
  std::vector<uint64_t> band; // the first primes above 2^32/3, where 3q mod 2^32 is smallest
  for (uint64_t q = (1ull << 32) / 3 + 1; band.size() < 2; ++q)
    if (ref_is_prime(q)) band.push_back(q);
  const uint64_t top = (1ull << 62) - 1;
  struct row {
    uint64_t q;
    uint32_t words;
  };
  // Each stretch visits some 1e8 primes, so the windows are short.
  const row rows[] = {{band[0], 8}, {band[1], 1024}};
  for (const row& r : rows) {
    // The odd multiple of q that leaves room for a stretch and a short one
    // below 2^62.
    uint64_t m = (top - 2 * 64ull * r.words) / r.q;
    if (!(m & 1)) --m;
    const uint64_t start = m * r.q, end = start + 64ull * r.words + 2 * 37;
    SCOPED_TRACE(testing::Message() << "q " << r.q << " start " << start << " words " << r.words);
    range_sieve* s = range_sieve_create(start, end, 0);
    std::vector<uint32_t> bitmap(r.words);
    std::vector<uint64_t> got, want;
    uint64_t base;
    while (uint32_t words = range_sieve_next(s, bitmap.data(), r.words, &base)) {
      for (uint32_t w = 0; w < words; ++w)
        for (uint32_t bits = bitmap[w]; bits; bits &= bits - 1)
          got.push_back(base + 2 * (32 * w + std::countr_zero(bits)));
      // Primes crossed eight at a time, in segments, at most once, around
      // 2^32/3 and at the top of the table.
      const uint64_t third = (1ull << 32) / 3;
      expect_offsets_follow_the_position(s, 0, 1u << 23);
      expect_offsets_follow_the_position(s, third - (1u << 22), third + (1u << 22));
      expect_offsets_follow_the_position(s, (1ull << 31) - (1u << 22), 1ull << 31);
    }
    range_sieve_destroy(s);
    for (uint64_t x = start; x < end; x += 2)
      if (ref_is_prime(x)) want.push_back(x);
    EXPECT_EQ(got, want);
  }
}

// An explicit limit of 2^31 at the top of the range, with a skip after every
// stretch: every survivor of each sieved stretch is prime and every odd
// prime there survives (Miller-Rabin), and the buckets keep every prime's
// next multiple across the skips.
TEST(RangeSieveFull, SkippingWalkBelow2To62IsExactlyThePrimes) {
  small_primes_init(1u << 31);
  const uint64_t skip = 3000017, end = (1ull << 62) - 1;
  const uint32_t words = 1024, stretches = 4;
  const uint64_t start = end - stretches * (64ull * words + 2 * skip) + 2 * skip + 64ull * 7;
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t skip_count =
      static_cast<uint32_t>(std::upper_bound(entries, entries + g_small_primes.count, skip) - entries);
  std::vector<uint32_t> skip_mod(skip_count + 1);
  for (uint32_t k = 0; k < skip_count; ++k) skip_mod[k] = static_cast<uint32_t>(skip % entries[k]);
  range_sieve* s = range_sieve_create(start, end, 1u << 31);
  ASSERT_EQ(s->prime_count, g_small_primes.count);
  range_sieve_set_skip(s, skip, skip_mod.data(), skip_count, 1);
  std::vector<uint32_t> bitmap(words);
  std::vector<uint64_t> got, want;
  uint64_t base, expected = start;
  uint32_t walked = 0;
  while (uint32_t n = range_sieve_next(s, bitmap.data(), words, &base)) {
    ASSERT_EQ(base, expected);
    const uint64_t stop = std::min<uint64_t>(end, base + 64ull * words);
    for (uint32_t w = 0; w < n; ++w)
      for (uint32_t bits = bitmap[w]; bits; bits &= bits - 1)
        got.push_back(base + 2 * (32 * w + std::countr_zero(bits)));
    for (uint64_t x = base; x < stop; x += 2)
      if (ref_is_prime(x)) want.push_back(x);
    expected = stop + 2 * skip;
    if (++walked < stretches) expect_offsets_follow_the_position(s, (1ull << 31) - (1u << 22), 1ull << 31);
  }
  EXPECT_EQ(walked, stretches);
  EXPECT_EQ(got, want);
  range_sieve_destroy(s);
}

} // namespace
