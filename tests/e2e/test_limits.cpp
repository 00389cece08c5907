// The largest accepted values with the real program (korvane-cuda on the host
// backend): pmax 2^62 with qmax 2^31 (the whole small-prime table), a k window
// of 3*2^36 - 1 (the widest accepted), nmax 2^31 - 1, 32 workers and the
// largest sieve geometry. Each case runs a short range and its factor lines
// must equal the brute force's; a factor planted in the range (a prime p and n
// chosen so that the odd k of the pair lies in the window and passes the
// small-factor filter) makes sure the comparison is not between two empty
// sets. Past what stepping by nstep can serve (kmax so close to pmin that
// nstep < 3, or a single n) every n is tested on its own. The peak resident
// set size of each case is printed (not asserted).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/hardening_run.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"

using namespace hardening;

namespace {

const uint64_t two62 = uint64_t{1} << 62;
const uint64_t widest = 3 * (uint64_t{1} << 36) - 1; // kmax - kmin, the largest accepted

bool small_factor(uint64_t k, uint32_t n) {
  static const std::vector<uint64_t> qs = reference_primes(3, 1u << 15);
  for (uint64_t q : qs)
    if ((ref_mulmod(k % q, ref_powmod(2, n, q), q) + 1) % q == 0) return true;
  return false;
}

struct planted {
  uint64_t p = 0, k = 0;
  uint32_t n = 0;
  std::string line() const {
    return std::to_string(p) + " | " + std::to_string(k) + "*2^" + std::to_string(n) + "+1";
  }
};

// The first prime p of [lo, hi) and n of [nmin, nmax) whose pair (k odd,
// k*2^n + 1 divisible by p) has kfloor < k < kcap and no small factor.
planted plant(uint64_t lo, uint64_t hi, uint32_t nmin, uint32_t nmax, uint64_t kcap, uint64_t kfloor) {
  for (uint64_t p : reference_primes(lo, hi)) {
    uint64_t inv2 = (p + 1) / 2;
    uint64_t r = ref_powmod(inv2, nmin, p); // 2^-n mod p
    for (uint32_t n = nmin; n < nmax && n < nmin + 64; ++n, r = ref_mulmod(r, inv2, p)) {
      uint64_t u = p - r;
      int m = std::countr_zero(u);
      uint64_t k = u >> m;
      uint64_t n2 = uint64_t{n} + static_cast<uint64_t>(m);
      if (k < kcap && k > kfloor && n2 < nmax && !small_factor(k, static_cast<uint32_t>(n2)))
        return {p, k, static_cast<uint32_t>(n2)};
    }
  }
  return {};
}

struct limit_case {
  const char* what;
  uint64_t lo, hi;
  uint32_t nmin, nmax;
  std::vector<std::string> more;
  // The planted k lies in (kfloor, kcap). Below 2^60 minus a margin, kmax*4 <
  // pmin gives nstep >= 3, the least a step by nstep takes this close to 2^62;
  // above, or with fewer n than that, each n is tested on its own.
  uint64_t kcap = (uint64_t{1} << 60) - (uint64_t{1} << 38);
  uint64_t kfloor = widest;
  const char* setup_line = nullptr; // a line the set-up must print
};

void run_limit_case(const limit_case& c) {
  SCOPED_TRACE(c.what);
  planted f = plant(c.lo, c.hi, c.nmin, c.nmax, c.kcap, c.kfloor);
  ASSERT_NE(f.p, 0u) << "no factor to plant";
  // The widest k window around it, ending below pmin.
  const uint64_t kmax = std::min(f.k + widest / 2, c.lo - 1), kmin = kmax - widest;
  const std::set<std::string> want = brute_force_factor_lines(ref_query(c.lo, c.hi, kmin, kmax, c.nmin, c.nmax));
  ASSERT_EQ(want.count(f.line()), 1u) << f.line();

  temp_dir dir;
  std::vector<std::string> args = {"-p", std::to_string(c.lo), "-P", std::to_string(c.hi),
                                   "-k", std::to_string(kmin), "-K", std::to_string(kmax),
                                   "-n", std::to_string(c.nmin), "-N", std::to_string(c.nmax),
                                   "-d", "0", "-q"};
  args.insert(args.end(), c.more.begin(), c.more.end());
  hard_options o;
  o.cwd = dir.path;
  o.timeout_s = 600;
  hard_result r = run_hard(KV_PROGRAM, args, o);
  std::cout << "[ limits ] " << c.what << ": peak RSS " << r.max_rss_kb / 1024 << " MiB, "
            << r.elapsed_s << " s, " << want.size() << " factor lines\n";
  testing::Test::RecordProperty("peak_rss_kib", std::to_string(r.max_rss_kb));
  if (r.exit_code == 1 && r.err.find("Out of memory: ") != std::string::npos)
    GTEST_SKIP() << "not enough memory here: " << r.err.substr(r.err.find("Out of memory: "));
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  if (c.setup_line) {
    EXPECT_NE(r.out.find(c.setup_line), std::string::npos) << r.out;
  }
  EXPECT_NE(r.err.find("\nSieve complete: " + std::to_string(c.lo) + " <= p < " + std::to_string(c.hi) + "\n"),
            std::string::npos)
      << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << r.err;
  EXPECT_EQ(t, reference_totals(c.lo, c.hi));
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
  EXPECT_EQ(found_count(r.out), want.size()) << r.out;
  EXPECT_EQ(r.err.find("Computation Error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

// pmax 2^62, qmax 2^31 given explicitly (sqrt(pmax) keeps it), the widest k
// window and 32 workers sharing the host device.
TEST(Limits, TopOfThePRangeWithTheWidestKWindowAnd32Workers) {
  run_limit_case({"pmax 2^62, qmax 2^31, kmax-kmin 3*2^36-1, 32 workers", two62 - 200000, two62, 64, 400,
                  {"-Q", "2147483648", "-t", "32"}});
}

// nmax 2^31 - 1 as well, with the largest blocks, chunks and look-ahead.
TEST(Limits, TopOfTheNRangeWithTheLargestSieveGeometry) {
  const uint32_t nmax = 2147483647u;
  run_limit_case({"nmax 2^31-1, pmax 2^62, blocksize 2^27, chunksize 2^19, 4 blocks, 32 workers",
                  two62 - 100000, two62, nmax - 600, nmax,
                  {"-t", "32", "-B", "134217728", "-C", "524288", "--blocks", "4"}});
}

const char* const short_line = "Short n range: nstep changed to 1, each n tested (d_check_short_ns)\n";

// Beyond what stepping by nstep can serve: kmax above pmin/2 leaves nstep 1
// near 2^62, and every n is tested on its own, with 32 workers.
TEST(Limits, KWindowUpToPminTestsEveryN) {
  limit_case c{"k window below pmin, above pmin/2, 32 workers", two62 - 100000, two62, 64, 200, {"-t", "32"}};
  c.kcap = two62 - 100000;
  c.kfloor = two62 / 2;
  c.setup_line = short_line;
  run_limit_case(c);
}

// One n, k just below 2^60 next to p = 2^62: a fixed-n run.
TEST(Limits, OneNWithKNear2To60AndPNear2To62) {
  limit_case c{"n = 100 only, k in (2^59, 2^60), pmax 2^62", two62 - 200000, two62, 100, 101, {"-t", "2"}};
  c.kcap = uint64_t{1} << 60;
  c.kfloor = uint64_t{1} << 59;
  c.setup_line = short_line;
  run_limit_case(c);
}

} // namespace
