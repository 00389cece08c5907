// The small-prime table against the independent reference_primes: the first
// build (4791 primes below 46339), extensions to qmax in one or several
// steps, and the terminator after the last entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "primes/small_primes.h"
#include "tests/support/brute_force.h"

namespace {

// Every test starts from an absent table, as the driver does.
class SmallPrimes : public ::testing::Test {
protected:
  void SetUp() override { small_primes_free(); }
  void TearDown() override { small_primes_free(); }
};

std::vector<uint64_t> table_values() {
  return std::vector<uint64_t>(g_small_primes.entries, g_small_primes.entries + g_small_primes.count);
}

// The table must hold exactly the odd primes <= qmax (and those below the
// first build's limit), then the terminator.
void expect_table_for(uint32_t qmax) {
  uint32_t expected_limit = std::max<uint32_t>(46348, qmax + (qmax & 1));
  EXPECT_EQ(g_small_primes.limit, expected_limit);
  EXPECT_EQ(table_values(), reference_primes(3, expected_limit));
  EXPECT_EQ(g_small_primes.entries[g_small_primes.count], 0xFFFFFFFFu);
}

TEST_F(SmallPrimes, FirstBuildHolds4791PrimesUpTo46337) {
  small_primes_init(3);
  ASSERT_EQ(g_small_primes.count, 4791u);
  EXPECT_EQ(g_small_primes.limit, 46348u);
  const uint32_t pattern[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(g_small_primes.entries[i], pattern[i]) << "entry " << i;
  EXPECT_EQ(g_small_primes.entries[4790], 46337u);
  expect_table_for(3);
}

// qmax values around the first build's limit, odd primes (kept: q <= qmax),
// odd composites and even values.
TEST_F(SmallPrimes, ExtensionMatchesReference) {
  struct row {
    uint32_t qmax;
    uint32_t count; // pi(qmax) - 1 (primesieve 1 qmax --count, less one), 4791 at least
  } rows[] = {
      {3, 4791},        {30, 4791},       {31, 4791},     {46348, 4791},  {46349, 4792},
      {46350, 4792},    {46351, 4793},    {100003, 9592}, {100001, 9591}, {100000, 9591},
      {1000000, 78497}, {999983, 78497},  {(1u << 22) + 1, 295946},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "qmax " << r.qmax);
    small_primes_free();
    small_primes_init(r.qmax);
    EXPECT_EQ(g_small_primes.count, r.count);
    expect_table_for(r.qmax);
  }
}

TEST_F(SmallPrimes, Qmax46349AddsExactlyThatPrime) {
  small_primes_init(46348);
  ASSERT_EQ(g_small_primes.count, 4791u);
  small_primes_init(46349);
  ASSERT_EQ(g_small_primes.count, 4792u);
  EXPECT_EQ(g_small_primes.entries[4791], 46349u);
  EXPECT_EQ(g_small_primes.entries[4792], 0xFFFFFFFFu);
  EXPECT_EQ(g_small_primes.limit, 46350u);
}

// Later calls only grow the table; a smaller qmax leaves it alone.
TEST_F(SmallPrimes, ExtendsInSeveralStepsAndNeverShrinks) {
  small_primes_init(100000);
  small_primes_init(65537);
  expect_table_for(100000);
  small_primes_init(300007);
  expect_table_for(300007);
  small_primes_init(300008);
  expect_table_for(300008);
}

// qmax = 2^31: every odd prime below 2^31; pi(2^31) = 105097565 (OEIS A007053).
TEST_F(SmallPrimes, FullTableUpTo2To31) {
  small_primes_init(1u << 31);
  EXPECT_EQ(g_small_primes.count, 105097564u);
  EXPECT_EQ(g_small_primes.limit, 1u << 31);
  EXPECT_EQ(g_small_primes.entries[g_small_primes.count - 1], 2147483647u);
  EXPECT_EQ(g_small_primes.entries[g_small_primes.count], 0xFFFFFFFFu);
  // Spot-check the top against the reference (a window below 2^31).
  std::vector<uint64_t> top = reference_primes((1u << 31) - 200000, 1u << 31);
  std::vector<uint64_t> tail(g_small_primes.entries + g_small_primes.count - top.size(),
                             g_small_primes.entries + g_small_primes.count);
  EXPECT_EQ(tail, top);
}

} // namespace
