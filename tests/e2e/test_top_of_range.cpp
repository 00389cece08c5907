// Narrow p windows above 2^61 with the real program (korvane-cuda on the host
// backend and its defaults: every odd prime below sqrt(pmax) sieves, among
// them primes above 2^32/3), both forms, against the brute force. Where the
// k range is wide the brute force rarely finds a factor, so the other rows
// take the widest k window around a planted factor: the first prime of the
// window and n whose odd k passes the small-factor filter.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace {

const uint64_t widest = 3 * (uint64_t{1} << 36) - 1; // kmax - kmin, the largest accepted

struct planted {
  uint64_t p = 0, k = 0;
  uint32_t n = 0;
};

// The first prime p of [lo, hi) and n of [nmin, nmax) whose pair (odd k,
// k*2^n + sign divisible by p) has k in (widest, kcap) and no small factor.
planted plant(uint64_t lo, uint64_t hi, uint32_t nmin, uint32_t nmax, int sign, uint64_t kcap) {
  for (uint64_t p : reference_primes(lo, hi)) {
    const uint64_t inv2 = (p + 1) / 2;
    uint64_t r = ref_powmod(inv2, nmin, p); // 2^-n mod p
    for (uint32_t n = nmin; n < nmax; ++n, r = ref_mulmod(r, inv2, p)) {
      const uint64_t u = sign > 0 ? p - r : r; // k*2^m with k odd
      const uint32_t m = static_cast<uint32_t>(std::countr_zero(u));
      const uint64_t k = u >> m;
      if (n + m < nmax && k > widest && k < kcap && !ref_has_small_factor(k, n + m, sign)) return {p, k, n + m};
    }
  }
  return {};
}

struct top_case {
  const char* what;
  uint64_t lo, width;
  int sign;
  bool around_planted; // the widest k window around a planted factor, else k 1 .. 2^31-1
};

void run_top_case(const top_case& c) {
  const uint32_t nmin = 64, nmax = 379;
  SCOPED_TRACE(c.what);
  const uint64_t lo = c.lo, hi = c.lo + c.width;
  uint64_t kmin = 1, kmax = 2147483647;
  if (c.around_planted) {
    // k below pmin/4 keeps nstep >= 3, the least the GPU engine takes here.
    const planted f = plant(lo, hi, nmin, nmax, c.sign, lo / 8);
    ASSERT_NE(f.p, 0u) << "no factor to plant";
    kmin = f.k - widest / 2;
    kmax = kmin + widest;
  }
  const std::set<std::string> want =
      brute_force_factor_lines(ref_query(lo, hi, kmin, kmax, nmin, nmax, c.sign));
  if (c.around_planted) {
    EXPECT_FALSE(want.empty());
  }

  temp_dir dir;
  std::vector<std::string> args = {"-p", std::to_string(lo),   "-P", std::to_string(hi),
                                   "-k", std::to_string(kmin), "-K", std::to_string(kmax),
                                   "-n", std::to_string(nmin), "-N", std::to_string(nmax),
                                   "-d", "0",                  "-q"};
  if (c.sign < 0) args.push_back("-R");
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 300;
  const run_result r = run_program(KV_PROGRAM, args, o);
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("Sieve complete: " + std::to_string(lo) + " <= p < " + std::to_string(hi) + "\n"),
            std::string::npos)
      << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << r.err;
  EXPECT_EQ(t, reference_totals(lo, hi));
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
}

// Each run starts by tabling the ~1e8 sieving primes, so the cases are
// separate tests that can run side by side.
TEST(TopOfTheRange, RieselAt4Point2e18WithKUpTo2To31MatchesTheBruteForce) {
  run_top_case({"Riesel at 4.2e18, k 1..2^31-1", 4200000000000000000ull, 400000, -1, false});
}

TEST(TopOfTheRange, RieselAt3Point1e18AroundAPlantedFactorMatchesTheBruteForce) {
  run_top_case({"Riesel at 3.1e18 around a planted factor", 3100000000000000001ull, 400000, -1, true});
}

TEST(TopOfTheRange, ProthJustBelow2To62AroundAPlantedFactorMatchesTheBruteForce) {
  run_top_case({"Proth just below 2^62 around a planted factor", (uint64_t{1} << 62) - 400000, 400000, +1, true});
}

} // namespace
