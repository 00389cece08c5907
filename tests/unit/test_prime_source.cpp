// The shared prime source under concurrent consumers: chunk bases consecutive
// from start|1 with none twice, count and sum of the set bits equal to
// reference_primes, nothing at or above pmax, the end returned to every
// thread, and the block geometry seen through the chunk pointers. The BOINC
// build has a single consumer, so there the threaded cases run with one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/helper_pool.h"
#include "base/util.h"
#include "primes/prime_source.h"
#include "primes/small_primes.h"
#include "tests/support/brute_force.h"

namespace {

struct taken_chunk {
  uint64_t base;
  const uint32_t* words; // null for a list
  uint64_t digest;       // of the chunk's bitmap as taken (the buffers are reused later)
};

uint64_t digest_of(const uint32_t* words, uint32_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ words[i]) * 0x100000001b3ull;
  return h;
}

// The chunk's bitmap, from either form. A list must be strictly increasing
// and inside the chunk; a place outside it fails the test.
std::vector<uint32_t> bitmap_of(const prime_chunk& c, uint64_t base, uint32_t chunk_words) {
  if (c.words) return std::vector<uint32_t>(c.words, c.words + chunk_words);
  std::vector<uint32_t> words(chunk_words, 0);
  for (uint32_t j = 0; j < c.count; ++j) {
    const uint64_t p = c.origin + 2 * uint64_t{c.halves[j]};
    if (p < base || p >= base + 64ull * chunk_words || (j > 0 && c.halves[j] <= c.halves[j - 1])) {
      ADD_FAILURE() << "list entry " << j << " (" << p << ") of the chunk at " << base << " is out of place";
      continue;
    }
    const uint64_t i = (p - base) / 2;
    words[i / 32] |= 1u << (i % 32);
  }
  return words;
}

struct consume_result {
  std::vector<taken_chunk> chunks; // sorted by base
  uint64_t count = 0, sum = 0;
  uint64_t beyond_end = 0;         // set bits at or above pmax
  std::vector<uint64_t> end_bases; // what each thread got after the end
};

// The worker contract: take, read every set bit, release; stop at a base not
// below pmax. After the end each thread asks three more times.
consume_result consume(prime_source* source, uint64_t pmax, unsigned threads) {
  if constexpr (boinc_build) threads = 1;
  uint32_t chunk_words = prime_source_chunk_words(source);
  std::vector<consume_result> parts(threads);
  auto work = [&](consume_result& part) {
    for (;;) {
      prime_chunk chunk;
      uint64_t base = prime_source_next_chunk(source, &chunk);
      if (base >= pmax) {
        part.end_bases.push_back(base);
        break;
      }
      const std::vector<uint32_t> words = bitmap_of(chunk, base, chunk_words);
      part.chunks.push_back({base, chunk.words, digest_of(words.data(), chunk_words)});
      for (uint32_t w = 0; w < chunk_words; ++w)
        for (uint32_t bits = words[w]; bits; bits &= bits - 1) {
          uint64_t p = base + 2 * (32 * w + std::countr_zero(bits));
          part.count += 1;
          part.sum += p;
          if (p >= pmax) part.beyond_end += 1;
        }
      prime_source_release_chunk(source, base);
    }
    prime_chunk untouched;
    for (int i = 0; i < 3; ++i) {
      part.end_bases.push_back(prime_source_next_chunk(source, &untouched));
      EXPECT_EQ(untouched.words, nullptr) << "chunk set after the end";
      EXPECT_EQ(untouched.halves, nullptr) << "chunk set after the end";
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, std::ref(parts[t]));
  work(parts[0]);
  for (std::thread& t : pool) t.join();
  consume_result all;
  for (const consume_result& p : parts) {
    all.chunks.insert(all.chunks.end(), p.chunks.begin(), p.chunks.end());
    all.count += p.count;
    all.sum += p.sum;
    all.beyond_end += p.beyond_end;
    all.end_bases.insert(all.end_bases.end(), p.end_bases.begin(), p.end_bases.end());
  }
  std::sort(all.chunks.begin(), all.chunks.end(),
            [](const taken_chunk& a, const taken_chunk& b) { return a.base < b.base; });
  return all;
}

struct source_case {
  uint64_t start, pmax;
  uint32_t qmax, blocksize, chunksize, blocks;
  unsigned threads;
};

testing::Message describe(const source_case& c) {
  return testing::Message() << "start " << c.start << " pmax " << c.pmax << " qmax " << c.qmax << " blocksize "
                            << c.blocksize << " chunksize " << c.chunksize << " blocks " << c.blocks << " threads "
                            << c.threads;
}

// Runs one case and checks everything that does not depend on the geometry;
// the primes only when qmax reaches sqrt(pmax) (full). *engine tells whether
// the lanes filled their runs from libprimesieve.
consume_result run_case(const source_case& c, bool full = true, bool* engine = nullptr) {
  prime_source* source = prime_source_create(c.start, c.pmax, c.qmax, c.blocksize, c.chunksize, c.blocks);
  if (engine) *engine = prime_source_test_uses_engine(source);
  uint64_t first = (c.start < 2 ? 2 : c.start) | 1, end = c.pmax | 1;
  EXPECT_EQ(prime_source_position(source), first);
  uint64_t span = 64ull * prime_source_chunk_words(source);
  consume_result r = consume(source, c.pmax, c.threads);
  for (size_t i = 0; i < r.chunks.size(); ++i)
    if (r.chunks[i].base != first + i * span) {
      ADD_FAILURE() << "chunk " << i << " has base " << r.chunks[i].base << ", not " << first + i * span
                    << ": a chunk missing, repeated or out of order";
      break;
    }
  size_t expected_chunks = first < end ? (end - first + span - 1) / span : 0;
  EXPECT_EQ(r.chunks.size(), expected_chunks);
  EXPECT_EQ(prime_source_position(source), first + expected_chunks * span);
  for (uint64_t b : r.end_bases) EXPECT_EQ(b, end);
  EXPECT_EQ(r.beyond_end, 0u);
  if (full) {
    std::vector<uint64_t> primes = reference_primes(first, std::max(first, c.pmax));
    uint64_t sum = 0;
    for (uint64_t p : primes) sum += p;
    EXPECT_EQ(r.count, primes.size());
    EXPECT_EQ(r.sum, sum);
  }
  prime_source_destroy(source);
  return r;
}

class PrimeSource : public ::testing::Test {
protected:
  static void SetUpTestSuite() { small_primes_init(1u << 21); }
};

// The engine choice the test asked for (the source's hook has no getter).
uint32_t engine_mode = 0;

void set_engine(uint32_t mode) {
  engine_mode = mode;
  prime_source_test_set_engine(mode);
}

void expect_same_chunks(const consume_result& got, const consume_result& serial) {
  ASSERT_EQ(got.chunks.size(), serial.chunks.size());
  for (size_t i = 0; i < got.chunks.size(); ++i)
    if (got.chunks[i].digest != serial.chunks[i].digest) {
      ADD_FAILURE() << "chunk " << i << " at " << got.chunks[i].base << " differs";
      break;
    }
}

// The serial source of the range sieve against the lanes for each lane
// count: the same chunks in the same order, bit for bit; engine tells whether
// the lanes are expected to fill their runs from libprimesieve, and then the
// serial source with the engine (one iterator going on from block to block)
// must give the same chunks too.
void expect_lanes_match_serial(const source_case& c, bool full, std::initializer_list<uint32_t> lane_counts,
                               bool engine) {
  const uint32_t mode = engine_mode;
  prime_source_test_set_lanes(1);
  prime_source_test_set_engine(1);
  consume_result serial = run_case(c, full);
  if (engine) {
    SCOPED_TRACE(describe(c) << " serial with the engine");
    prime_source_test_set_engine(mode);
    expect_same_chunks(run_case(c, full), serial);
  }
  prime_source_test_set_engine(mode);
  for (uint32_t lanes : lane_counts) {
    SCOPED_TRACE(describe(c) << " lanes " << lanes);
    prime_source_test_set_lanes(lanes);
    bool used = false;
    consume_result laned = run_case(c, full, &used);
    EXPECT_EQ(used, engine);
    expect_same_chunks(laned, serial);
  }
  prime_source_test_set_lanes(0);
}

TEST_F(PrimeSource, ThreadsTakeEveryChunkOnceInOrder) {
  const source_case cases[] = {
      // Many small chunks: 8-word chunks, 32 per block, shared by 8 threads.
      {1000000, 3000000, 1733, 1024, 32, 2, 8},
      {1000001, 3000001, 1733, 1024, 32, 3, 8},
      {2, 2000000, 1415, 1024, 32, 4, 8},
      {0, 1000000, 1000, 1024, 16, 2, 5},
      // Near 2^40, 64-word chunks; 32 threads on 32-chunk blocks, 4 ahead.
      {(1ull << 40) + 12345, (1ull << 40) + 3000000, 1u << 21, 8192, 256, 2, 4},
      {1, 6000000, 2450, 131072, 4096, 4, 32},
      // One thread that sieves every block itself.
      {3, 5000000, 2236, 4096, 64, 2, 1},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(describe(c));
    run_case(c);
  }
}

// The range ends exactly at a block boundary, a chunk boundary, one number
// into a chunk, or in a range shorter than a chunk.
TEST_F(PrimeSource, LastBlockAndShortRanges) {
  // 8-word chunks (512 numbers), 4 per block (2048 numbers).
  const uint64_t chunk = 512, block = 2048, s = 100001;
  const source_case cases[] = {
      {s, s + 5 * block, 1000, 128, 32, 2, 3},         {s, s + 5 * block - 1, 1000, 128, 32, 2, 3},
      {s, s + 5 * block + 1, 1000, 128, 32, 2, 3},     {s, s + 5 * block + 2, 1000, 128, 32, 2, 3},
      {s, s + 3 * chunk, 1000, 128, 32, 2, 3},         {s, s + 3 * chunk + 64, 1000, 128, 32, 2, 3},
      {s, s + 1, 1000, 128, 32, 2, 3},                 {s, s + 2, 1000, 128, 32, 2, 3},
      {s, s + 100, 1000, 128, 32, 2, 1},               {3, 3 + block, 1000, 128, 32, 2, 2},
      {3, 3 + 2 * block, 1000, 128, 32, 3, 2},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(describe(c));
    run_case(c);
  }
}

// Ranges without an odd number: the first request already returns the end.
TEST_F(PrimeSource, EmptyRangeIsExhaustedFromTheStart) {
  const source_case cases[] = {
      {10, 11, 31, 1024, 32, 2, 4},
      {11, 11, 31, 1024, 32, 2, 4},
      {1000000, 1000000, 31, 1024, 32, 2, 4},
      {2000000, 1000000, 31, 1024, 32, 2, 4},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(describe(c));
    consume_result r = run_case(c);
    EXPECT_TRUE(r.chunks.empty());
  }
}

// The geometry as the chunk pointers show it: chunk i of the range is chunk
// i % per_block of some buffer, and the buffers in use are the block count.
TEST_F(PrimeSource, GeometryIsClampedAndRounded) {
  struct row {
    uint32_t blocksize, chunksize, blocks;
    uint32_t chunk_words, per_block, buffers;
  } rows[] = {
      {524288, 16384, 2, 4096, 32, 2}, // the defaults
      {1024, 32, 2, 8, 32, 2},
      {1000, 32, 3, 8, 31, 3},         // blocksize not a multiple of the chunk
      {1024, 600, 2, 150, 2, 2},       // blocksize below twice the chunk
      {1024, 5, 2, 2, 128, 2},         // chunk below 8 bytes
      {1024, 0, 2, 2, 128, 2},
      {1026, 30, 0, 7, 36, 2},         // both cut to whole words; blocks up to 2
      {1024, 32, 1, 8, 32, 2},
      {1024, 32, 4, 8, 32, 4},
      {1024, 32, 9, 8, 32, 4},         // blocks down to 4
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "blocksize " << r.blocksize << " chunksize " << r.chunksize << " blocks "
                                    << r.blocks);
    uint64_t start = 1000001, block_span = 64ull * r.chunk_words * r.per_block;
    uint64_t pmax = start + 6 * block_span + 1000;
    // The range sieve's serial source, whose chunks point into its bitmaps.
    prime_source_test_set_lanes(1);
    set_engine(1);
    prime_source* source = prime_source_create(start, pmax, 3000, r.blocksize, r.chunksize, r.blocks);
    prime_source_test_set_lanes(0);
    set_engine(0);
    ASSERT_EQ(prime_source_chunk_words(source), r.chunk_words);
    consume_result c = consume(source, pmax, 1);
    std::set<const uint32_t*> buffers;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      size_t in_block = i % r.per_block;
      const uint32_t* block_start = c.chunks[i - in_block].words;
      EXPECT_EQ(c.chunks[i].words, block_start + in_block * r.chunk_words) << "chunk " << i;
      buffers.insert(block_start);
    }
    EXPECT_EQ(buffers.size(), r.buffers);
    prime_source_destroy(source);
  }
}

// Lanes (several cursors sieving interleaved blocks at once) hand out the
// chunks of the serial source, bit for bit and in the same order, for every
// lane count and layout: blocks and chunks large and small, a range ending
// inside a block, fewer blocks than lanes, qmax below sqrt(pmax), near 2^40
// and 2^62 (there with qmax below sqrt(pmax)), sieving primes above the
// runs, one consumer or many. Ranges with a sieving prime inside them
// stay serial whatever the lane count asks.
TEST_F(PrimeSource, LanesHandOutTheSerialChunksForEveryLayout) {
  small_primes_init(1u << 24);
  const uint64_t t40 = 1ull << 40, t48 = 1ull << 48, t62 = 1ull << 62;
  const source_case cases[] = {
      {1000000, 3000000, 1733, 1024, 32, 2, 1},
      {1000001, 3000001, 1733, 1024, 32, 3, 8},
      {t40 + 12345, t40 + 3000000, 1u << 21, 8192, 256, 2, 4},
      {t40 + 1, t40 + 64ull * 8192 * 3 + 999, 1u << 21, 32768, 16384, 4, 3},
      {t40 + 1, t40 + 5000, 1u << 21, 1024, 32, 2, 2},
      {t62 - 2000000, t62, 1u << 21, 4096, 64, 2, 5},
      // Sieving primes above the lanes' skip and above a run: their skip
      // is folded into the pass that crosses them off.
      {t62 - 20000000, t62, 1u << 24, 4096, 1024, 2, 3},
      {t48 + 1, t48 + 15000000, 1u << 24, 8192, 256, 3, 2},
      {t62 - 64ull * 2048 * 7 - 1, t62 - 1, 1000, 2048, 512, 2, 2},
      {3, 2000000, 1415, 1024, 32, 2, 4},
      {40000, 3000000, 1733, 1024, 32, 2, 4},
  };
  // The lanes of the range sieve, wherever libprimesieve could serve too.
  set_engine(1);
  for (const source_case& c : cases) {
    const bool full = uint64_t{c.qmax} * c.qmax >= c.pmax;
    expect_lanes_match_serial(c, full, {2u, 3u, 7u, 16u}, false);
  }
  set_engine(0);
}

// Lanes filled from libprimesieve hand out the serial source's chunks bit for
// bit where the sieving primes cover the root of the range's end: near 2^40
// and 2^50, blocks and chunks large and small, runs of several blocks, a
// last run shorter than a block, ending inside a chunk, fewer blocks than
// lanes.
TEST_F(PrimeSource, EngineLanesHandOutTheSerialChunks) {
  if (!prime_source_has_engine()) GTEST_SKIP() << "built without libprimesieve";
  small_primes_init(1u << 25);
  const uint64_t t40 = 1ull << 40, t50 = 1ull << 50;
  const source_case cases[] = {
      {t40 + 12345, t40 + 3000000, 1u << 21, 8192, 256, 2, 4},
      {t40 + 1, t40 + 64ull * 8192 * 3 + 999, 1u << 21, 32768, 16384, 4, 3},
      {t40 + 1, t40 + 64ull * 1024 * 2 + 5000, 1u << 21, 1024, 32, 2, 2},
      {t40 - 1, t40 + 64ull * 1024 * 40 + 64 * 3 + 2, 1u << 20, 1024, 64, 3, 3},
      {t50 + 1, t50 + 4500000, 1u << 25, 65536, 1024, 2, 3},
      {t50 + 777, t50 + 64ull * 4096 * 5 + 3333, 1u << 25, 4096, 2048, 3, 2},
      {t50 - 64ull * 2048 * 9, t50 + 2, 1u << 25, 2048, 8, 2, 5},
  };
  set_engine(2);
  for (const source_case& c : cases) expect_lanes_match_serial(c, true, {2u, 3u, 7u, 16u}, true);
  set_engine(0);
}

// The engine serves only where it gives the sieve's bits: the lanes keep the
// range sieve when the sieving primes stop short of the root (-Q below it),
// by as little as one composite. Next to the square r*r of the prime r that
// follows the largest sieving prime, a range up to r*r (excluded) has primes
// only, one that holds r*r keeps it as a survivor.
TEST_F(PrimeSource, EngineOnlyWhereTheSievingPrimesCoverTheRoot) {
  if (!prime_source_has_engine()) GTEST_SKIP() << "built without libprimesieve";
  small_primes_init(1u << 21);
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t q = 1048573; // the largest prime below 2^20
  const uint64_t r = *std::upper_bound(entries, entries + g_small_primes.count, q);
  const uint64_t rr = r * r;
  struct choice_case {
    source_case c;
    bool full, engine;
  } cases[] = {
      {{rr - 3000000, rr, q, 8192, 256, 2, 3}, true, true},
      {{rr - 3000000, rr + 1, q, 8192, 256, 2, 3}, false, false},
      {{rr - 3000000, rr + 5000000, q, 8192, 256, 2, 3}, false, false},
      {{rr - 3000000, rr, q + 1, 8192, 256, 2, 3}, true, true}, // the same sieving primes
      {{(1ull << 40) + 1, (1ull << 40) + 4000000, 1000, 4096, 512, 2, 2}, false, false},
  };
  set_engine(2);
  for (const choice_case& k : cases) expect_lanes_match_serial(k.c, k.full, {2u, 3u}, k.engine);
  // The automatic choice takes the engine where it gives the same bits.
  set_engine(0);
  expect_lanes_match_serial(cases[0].c, true, {3u}, true);
  expect_lanes_match_serial(cases[1].c, false, {3u}, false);
}

// The lane count the source picks follows the helper count (the CPUs the
// workers leave): none or one helper is the serial source, more are lanes.
TEST_F(PrimeSource, AutomaticLanesFollowTheHelperCount) {
  const uint32_t saved = helper_pool_helpers();
  for (uint32_t helpers : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << "helpers " << helpers);
    helper_pool_test_set_helpers(helpers);
    run_case({(1ull << 40) + 1, (1ull << 40) + 4000000, 1u << 21, 2048, 256, 2, 2});
  }
  helper_pool_test_set_helpers(saved);
}

// A source destroyed before its range is consumed stops its lanes, which
// may be waiting for a slot or sieving.
TEST_F(PrimeSource, LanesStopWhenTheSourceIsDestroyedEarly) {
  for (uint32_t taken : {0u, 1u, 40u}) {
    SCOPED_TRACE(testing::Message() << "chunks taken " << taken);
    prime_source_test_set_lanes(4);
    prime_source* source = prime_source_create(1ull << 40, (1ull << 40) + 100000000, 1u << 21, 4096, 64, 2);
    prime_source_test_set_lanes(0);
    uint64_t expected = (1ull << 40) | 1;
    for (uint32_t i = 0; i < taken; ++i) {
      prime_chunk chunk;
      uint64_t base = prime_source_next_chunk(source, &chunk);
      EXPECT_EQ(base, expected);
      expected += 64ull * prime_source_chunk_words(source);
      prime_source_release_chunk(source, base);
    }
    EXPECT_EQ(prime_source_position(source), expected);
    prime_source_destroy(source);
  }
}

// A partial sieve (qmax below sqrt(pmax)) hands out what range_sieve keeps:
// here 101 * 103 = 10403 passes with qmax 100.
TEST_F(PrimeSource, PartialSieveKeepsCompositesAboveQmax) {
  prime_source* source = prime_source_create(10401, 10405, 100, 1024, 32, 2);
  prime_chunk chunk;
  uint64_t base = prime_source_next_chunk(source, &chunk);
  ASSERT_EQ(base, 10401u);
  EXPECT_EQ(bitmap_of(chunk, base, prime_source_chunk_words(source))[0], 0x2u);
  prime_source_release_chunk(source, base);
  // A release of a base in no block changes nothing.
  prime_source_release_chunk(source, 7);
  EXPECT_EQ(prime_source_next_chunk(source, &chunk), 10405u);
  prime_source_destroy(source);
}

// The engine's lanes need no table of sieving primes beyond its first build
// (the primes below 46349): near 2^62 with a limit of 2^31 the table stays
// there, and the primes are still every prime of the range. A serial source
// over the same range (one lane asked) extends the table to the limit first,
// and lanes of the range sieve (the engine refused) do too.
TEST_F(PrimeSource, EngineLanesLeaveTheTableOfSievingPrimesUnbuilt) {
  if (!prime_source_has_engine()) GTEST_SKIP() << "built without libprimesieve";
  const uint64_t t62 = 1ull << 62;
  const source_case c{t62 - 3000000, t62 - 1000, 1u << 31, 65536, 4096, 2, 3};
  small_primes_free();
  prime_source_test_set_lanes(3);
  bool engine = false;
  run_case(c, true, &engine);
  EXPECT_TRUE(engine);
  EXPECT_LT(g_small_primes.limit, 50000u) << "the table was extended for lanes that do not read it";
  // A limit below the root of the end: range sieve lanes, with the table
  // extended to the limit.
  small_primes_free();
  run_case({t62 - 3000000, t62 - 1000, 1u << 24, 65536, 4096, 2, 3}, false, &engine);
  EXPECT_FALSE(engine);
  EXPECT_GE(g_small_primes.limit, 1u << 24);
  small_primes_free();
  prime_source_test_set_lanes(1);
  run_case({t62 - 300000, t62 - 1000, 1u << 24, 65536, 4096, 2, 1}, false);
  EXPECT_GE(g_small_primes.limit, 1u << 24);
  prime_source_test_set_lanes(0);
  small_primes_init(1u << 21);
}

// At the very top of the range with every sieving prime below 2^31: the
// engine's lanes against the serial source, the last run ending at 2^62 and
// shorter than a block, and the count and sum of the primes. Last in the file,
// as it leaves the whole table of sieving primes (400 MB) behind.
TEST_F(PrimeSource, EngineLanesAtTheTopOfTheRange) {
  if (!prime_source_has_engine()) GTEST_SKIP() << "built without libprimesieve";
  small_primes_init(1u << 31);
  const uint64_t t62 = 1ull << 62, block_numbers = 2 * 8 * 65536ull;
  set_engine(2);
  expect_lanes_match_serial({t62 - 2 * block_numbers - block_numbers / 2 - 1234, t62, 1u << 31, 65536, 4096, 2, 3},
                            true, {2u, 7u}, true);
  set_engine(0);
}

} // namespace
