// The factor rate's arithmetic (the window of samples, seconds per factor,
// the targets' crossings) and the checks a factors file's line must pass
// before it removes a term from the remaining terms: the exact line form,
// and a prime that divides the term and is smaller than it.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "driver/rate_targets.h"
#include "search/terms_output.h"

namespace {

constexpr uint64_t minute = 60000000; // microseconds

TEST(RateWindow, RecentSpanCoversTheLastWindowAndOverallTheRun) {
  rate_window w;
  rate_window_start(&w, 10 * minute, {0, 0});
  // One sample a minute; factor count 0, 3, 6, ... (3 a minute) for 10
  // minutes, then 1 a minute.
  uint64_t count = 0;
  for (uint64_t m = 1; m <= 25; ++m) {
    count += m <= 10 ? 3 : 1;
    rate_window_add(&w, {m * minute, count});
  }
  const rate_sample now{25 * minute, count};
  const rate_span overall = rate_window_overall(w, now);
  EXPECT_EQ(overall.factors, 45u);
  EXPECT_DOUBLE_EQ(overall.seconds, 1500.0);
  EXPECT_DOUBLE_EQ(overall.spf(), 1500.0 / 45);
  const rate_span recent = rate_window_recent(w, now);
  EXPECT_EQ(recent.factors, 10u); // minutes 15..25
  EXPECT_DOUBLE_EQ(recent.seconds, 600.0);
  EXPECT_DOUBLE_EQ(recent.spf(), 60.0);
  EXPECT_DOUBLE_EQ(recent.fps(), 1.0 / 60);
  // The window keeps only what it needs: the sample at its start and later ones.
  EXPECT_EQ(w.samples.size(), 11u);
  EXPECT_TRUE(rate_span_crosses(recent, 59.9, 0));
  EXPECT_FALSE(rate_span_crosses(recent, 60.0, 0));
  EXPECT_TRUE(rate_span_crosses(recent, 0, 1.0 / 59));
  EXPECT_FALSE(rate_span_crosses(recent, 0, 1.0 / 61));
  EXPECT_FALSE(rate_span_crosses(recent, 0, 0));
}

TEST(RateWindow, NoFactorIsAnInfiniteRateAndCloseSamplesAreThinned) {
  rate_window w;
  rate_window_start(&w, 10 * minute, {5, 7});
  for (uint64_t us = 6; us < minute; us += 1000) rate_window_add(&w, {us, 7});
  // window/128 apart at least: under 130 samples kept for a minute of 60000.
  EXPECT_LE(w.samples.size(), 20u);
  const rate_span s = rate_window_recent(w, {minute, 7});
  EXPECT_EQ(s.factors, 0u);
  EXPECT_TRUE(std::isinf(s.spf()));
  EXPECT_EQ(s.fps(), 0.0);
  EXPECT_TRUE(rate_span_crosses(s, 1e300, 0));
  char buf[32];
  format_spf(s.spf(), buf, sizeof buf);
  EXPECT_STREQ(buf, "inf");
  format_spf(1500.0 / 45, buf, sizeof buf);
  EXPECT_STREQ(buf, "33.33");
  // A clock that runs back is not sampled.
  const size_t kept = w.samples.size();
  rate_window_add(&w, {1, 9});
  EXPECT_EQ(w.samples.size(), kept);
}

TEST(KnownFactor, OnlyExactLinesParse) {
  struct line_case {
    const char* text;
    bool ok;
    uint64_t p, k;
    uint32_t n;
    int sign;
  };
  const line_case cases[] = {
      {"13 | 3*2^2+1", true, 13, 3, 2, +1},
      {"4611686018427387847 | 4611686018427387903*2^2147483647-1", true, 4611686018427387847ull,
       4611686018427387903ull, 2147483647u, -1},
      {"13 | 3*2^2+1 ", false, 0, 0, 0, 0},
      {"13 |3*2^2+1", false, 0, 0, 0, 0},
      {" 13 | 3*2^2+1", false, 0, 0, 0, 0},
      {"13 | 3*2^2+2", false, 0, 0, 0, 0},
      {"13 | 3*2^2", false, 0, 0, 0, 0},
      {"13 | 3*2^4294967296+1", false, 0, 0, 0, 0},
      {"18446744073709551616 | 3*2^2+1", false, 0, 0, 0, 0},
      {"x | 3*2^2+1", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const line_case& c : cases) {
    known_factor f{};
    EXPECT_EQ(parse_known_factor(c.text, &f), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(f.p, c.p);
    EXPECT_EQ(f.k, c.k);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.sign, c.sign);
  }
}

TEST(KnownFactor, APrimeRemovesATermOnlyWhenItDividesItAndIsSmaller) {
  struct divide_case {
    known_factor f;
    bool removes;
    const char* why;
  };
  const divide_case cases[] = {
      {{3, 1, 3, +1}, true, "3 | 9"},
      {{13, 3, 2, +1}, false, "13 is the term itself: a prime term"},
      {{7, 1, 3, -1}, false, "7 = 2^3-1 itself"},
      {{7, 1, 6, -1}, true, "7 | 63"},
      {{11, 1, 6, -1}, false, "11 does not divide 63"},
      {{5, 3, 0, +1}, false, "5 does not divide 4"},
      {{1, 3, 5, +1}, false, "1 is no factor"},
      {{2, 3, 0, +1}, false, "2 is not taken"},
      // 2^64+1 = 274177 * 67280421310721.
      {{274177, 1, 64, +1}, true, "a term beyond 64 bits"},
      {{67280421310721, 1, 64, +1}, true, "its other factor"},
      {{67280421310723, 1, 64, +1}, false, "off by two"},
      // F7 = 2^128+1 has the factor 59649589127497217.
      {{59649589127497217ull, 1, 128, +1}, true, "F7"},
      {{59649589127497217ull, 1, 128, -1}, false, "not of 2^128-1"},
      {{2305843009213693951ull, 1, 61, -1}, false, "M61 is prime: the term itself"},
      {{2305843009213693951ull, 1, 122, -1}, true, "M61 | 2^122-1"},
  };
  for (const divide_case& c : cases) EXPECT_EQ(factor_divides_term(c.f), c.removes) << c.why;
}

} // namespace
