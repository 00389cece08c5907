// End to end: korvane-cuda runs over small p windows and must report exactly
// the factor lines of the brute-force reference (modular exponentiation for
// every prime and n), in the factors file and echoed on standard output, each
// line whole and once, with a matching "Found N factors" count. The windows
// sit on known factors (F7 = 2^128+1, M61 = 2^61-1, factors of 2^n+-1 and of
// k*2^n+-1 found offline) or are dense enough to hold several, and the rows
// reach every nstep regime and kernel member that the host device selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t two_40 = uint64_t{1} << 40;
constexpr uint64_t two_48 = uint64_t{1} << 48;
constexpr uint64_t two_52 = uint64_t{1} << 52;
// Prime factor of F7 = 2^128+1 (Morrison and Brillhart); 2 has order 256 modulo it.
constexpr uint64_t f7_factor = 59649589127497217;
// M61 = 2^61-1, prime; 2 has order 61 modulo it.
constexpr uint64_t m61 = (uint64_t{1} << 61) - 1;
// Near 2^56 and above, the small-prime table up to sqrt(pmax) costs most of a
// run; sieving only with primes below 2^24 lets a few composites with two
// large factors through, and none of them divides a k*2^n+-1 of these rows.
const std::vector<std::string> small_qmax = {"-Q", "16777216"};

struct factor_case {
  const char* what;
  factor_query q;                 // range and filters as the program applies them
  std::vector<std::string> extra; // options after -p -P -k -K -n -N [-R]
  size_t min_lines;               // the window holds at least this many known factors
  const char* known = nullptr;    // one line that must be among them
};

// The command line of a row: the query's ranges, then the row's own options.
std::vector<std::string> command_of(const factor_case& c) {
  std::vector<std::string> args = {"-p", std::to_string(c.q.pmin), "-P", std::to_string(c.q.pmax),
                                   "-k", std::to_string(c.q.kmin), "-K", std::to_string(c.q.kmax),
                                   "-n", std::to_string(c.q.nmin), "-N", std::to_string(c.q.nmax)};
  if (c.q.sign < 0) args.push_back("-R");
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  return args;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text = "korvane-cuda";
  for (const std::string& a : args) text += " " + a;
  return text;
}

bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options options;
  options.cwd = dir.path;
  options.timeout_s = 120;
  return run_program(KV_PROGRAM, args, options);
}

std::string found_line(size_t n) {
  return "Found " + std::to_string(n) + (n == 1 ? " factor\n" : " factors\n");
}

// Every line of a factors file is one whole factor line ending in a line feed.
void expect_whole_lines(const std::string& text) {
  static const std::regex line_form(R"(\d+ \| \d+\*2\^\d+[+-]1)");
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << "last line cut:\n" << text;
  }
  for (const std::string& line : split_lines(text))
    EXPECT_TRUE(std::regex_match(line, line_form)) << "broken line: '" << line << "'";
}

// One complete run: status, messages, the file's lines and the echo, each
// against the reference set `want`. `file_text` is what this run appended.
void expect_exact_run(const run_result& r, const std::string& file_text,
                      const std::set<std::string>& want, bool quiet) {
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("Sieve complete: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Computation Error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("UNSAVED"), std::string::npos) << r.err;

  expect_whole_lines(file_text);
  std::vector<std::string> in_file = factor_line_list(file_text);
  std::set<std::string> file_set(in_file.begin(), in_file.end());
  EXPECT_EQ(in_file.size(), file_set.size()) << "repeated lines:\n" << file_text;
  EXPECT_EQ(file_set, want) << "factors file:\n" << file_text;

  std::vector<std::string> echoed = factor_line_list(r.out);
  if (quiet) {
    EXPECT_TRUE(echoed.empty()) << r.out;
  } else {
    std::sort(echoed.begin(), echoed.end());
    std::sort(in_file.begin(), in_file.end());
    EXPECT_EQ(echoed, in_file) << "standard output:\n" << r.out;
  }
  EXPECT_NE(r.out.find(found_line(want.size())), std::string::npos) << r.out;
}

void run_cases(const std::vector<factor_case>& cases) {
  for (const factor_case& c : cases) {
    std::vector<std::string> args = command_of(c);
    SCOPED_TRACE(std::string(c.what) + "\n  " + joined(args));
    std::set<std::string> want = brute_force_factor_lines(c.q);
    EXPECT_GE(want.size(), c.min_lines) << "the window lost its known factors";
    if (c.known) {
      EXPECT_EQ(want.count(c.known), 1u) << "reference misses " << c.known;
    }
    temp_dir dir;
    run_result r = run_in(dir, args);
    expect_exact_run(r, dir.read("kvfactors.txt"), want, has_arg(args, "-q"));
  }
}

// The stepping regimes. On the host device (compute capability 2.0) kmax < 2^31
// with nstep < 32 runs d_check_more_ns_small_kmax_fermi, nstep 32 runs
// d_check_more_ns_32_fermi, and kmax >= 2^31 or nstep >= 48 the generic
// member; a set-up nstep above 32 selects the CPU's wide confirmation.
TEST(Factors, EveryNstepRegimeMatchesTheBruteForce) {
  const std::vector<factor_case> cases = {
      {"narrow n, nstep 24, Proth", ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200), {}, 2,
       "1099612416853 | 56007*2^142+1"},
      {"narrow n, nstep 24, Riesel", ref_query(1099949600000, 1099949730000, 1, 65535, 64, 200, -1), {}, 2,
       "1099949611799 | 35787*2^70-1"},
      {"nstep 32 from set-up, narrow confirmation, Proth",
       ref_query(17596631970000, 17596631990000, 1, 5001, 100, 3000), {}, 1, "17596631983109 | 695*2^405+1"},
      {"nstep 32 from set-up, Riesel, -q", ref_query(17596962520000, 17596962540000, 1, 5001, 100, 3000, -1),
       {"-q"}, 1, "17596962527161 | 629*2^2200-1"},
      {"wide n, set-up nstep 34 lowered to 32, Proth", ref_query(1099714510000, 1099714512000, 11, 100, 1000, 50000),
       {}, 1, "1099714511029 | 11*2^29145+1"},
      {"wide n, set-up nstep 34 lowered to 32, Riesel",
       ref_query(1099791798000, 1099791800000, 1, 100, 1000, 50000, -1), {}, 1, "1099791799151 | 3*2^40000-1"},
      {"nstep 48, generic member, F7 factor", ref_query(f7_factor - 1000, f7_factor + 1000, 1, 255, 64, 1000), {}, 3,
       "59649589127497217 | 1*2^640+1"},
      {"nstep 60, generic member, M61", ref_query(m61 - 1000, m61 + 1000, 1, 3, 64, 2000, -1), small_qmax, 3,
       "2305843009213693951 | 1*2^1891-1"},
      {"kmax >= 2^31, generic member with nstep 16, Proth", ref_query(two_52, two_52 + 200000, 1, 100000000000, 100, 2000),
       {}, 8},
      {"kmax >= 2^31, generic member with nstep 16, Riesel",
       ref_query(two_52, two_52 + 200000, 1, 100000000000, 100, 2000, -1), {}, 6},
      {"window across 2^48 (reference switches to Miller-Rabin), Proth",
       ref_query(two_48 - 100000, two_48 + 100000, 1, 2147483647, 64, 2000), {}, 4},
      {"window across 2^48, Riesel", ref_query(two_48 - 50000, two_48 + 50000, 1, 2147483647, 64, 2000, -1), {}, 3,
       "281474976733001 | 289467305*2^142-1"},
      {"just above 2^32, k = 1, nstep 33 lowered to 32, Proth",
       ref_query(4368190833, 4368194833, 1, 1, 1000, 50000), {}, 1, "4368192833 | 1*2^22384+1"},
      {"just above 2^32, k = 1, Riesel", ref_query(4312780000, 4312800000, 1, 1, 64, 2000, -1), {}, 1,
       "4312790327 | 1*2^541-1"},
  };
  run_cases(cases);
}

// The n range is inclusive at nmin and exclusive at nmax: F7's factor divides
// 2^n+1 for n = 128, 384, 640 and 896 (reported but for 896: 10753 divides
// 2^896+1), so bounds on those n include or drop them.
TEST(Factors, NRangeBoundsAreInclusiveBelowExclusiveAbove) {
  const uint64_t lo = f7_factor - 1000, hi = f7_factor + 1000;
  const std::vector<factor_case> cases = {
      {"nmin on a factor, nmax on the next", ref_query(lo, hi, 1, 255, 128, 384), small_qmax, 1,
       "59649589127497217 | 1*2^128+1"},
      {"nmax one past it", ref_query(lo, hi, 1, 255, 129, 385), small_qmax, 1, "59649589127497217 | 1*2^384+1"},
      {"nmin one past a factor", ref_query(lo, hi, 1, 255, 129, 384), small_qmax, 0},
      // One n: set-up nstep 48 (the CPU's wide walk) and every n tested on its own.
      {"exactly n = 128", ref_query(lo, hi, 1, 255, 128, 129), small_qmax, 1, "59649589127497217 | 1*2^128+1"},
      {"exactly n = 384, Riesel finds nothing", ref_query(lo, hi, 1, 255, 384, 385, -1), small_qmax, 0},
      {"n 380..389", ref_query(lo, hi, 1, 255, 380, 390), small_qmax, 1, "59649589127497217 | 1*2^384+1"},
  };
  run_cases(cases);
}

// A residue covers nstep exponents; factors at its first and last exponent
// (t = 0 and t = nstep - 1), and in both halves of the two-step loop of the
// nstep-32 member, with k bounds equal to the factor's k.
TEST(Factors, FactorsAtTheEdgesOfAStep) {
  const uint64_t f7_lo = f7_factor - 1000, f7_hi = f7_factor + 1000;
  const char* f7_128 = "59649589127497217 | 1*2^128+1";
  const std::vector<factor_case> cases = {
      {"generic member, t = 0", ref_query(f7_lo, f7_hi, 1, 255, 128, 200), small_qmax, 1, f7_128},
      {"generic member, t = 47", ref_query(f7_lo, f7_hi, 1, 255, 81, 200), small_qmax, 1, f7_128},
      {"generic member, t = 47, kmin = kmax = 1", ref_query(f7_lo, f7_hi, 1, 1, 81, 200), small_qmax, 1, f7_128},
      // nstep 25 from 65535*2^24 < p <= 65535*2^25.
      {"small_kmax member, t = 24", ref_query(1099612400000, 1099612430000, 1, 65535, 118, 200), {}, 1,
       "1099612416853 | 56007*2^142+1"},
      {"small_kmax member, kmin = kmax = 56007", ref_query(1099612400000, 1099612430000, 56007, 56007, 118, 200), {},
       1, "1099612416853 | 56007*2^142+1"},
      // 22384 = 22353 + 31 (first test of a pair) = 22321 + 32 + 31 (second test).
      {"nstep-32 member, first test, t = 31", ref_query(4368190833, 4368194833, 1, 1, 22353, 22500), {}, 1,
       "4368192833 | 1*2^22384+1"},
      {"nstep-32 member, second test, t = 31", ref_query(4368190833, 4368194833, 1, 1, 22321, 22500), {}, 1,
       "4368192833 | 1*2^22384+1"},
      {"nstep-32 member, nmax just above", ref_query(4368190833, 4368194833, 1, 1, 22321, 22385), {}, 1,
       "4368192833 | 1*2^22384+1"},
      {"nstep-32 member, nmax on the factor", ref_query(4368190833, 4368194833, 1, 1, 22321, 22384), {}, 0},
  };
  run_cases(cases);
}

// The reporting filter and the k bounds as set-up moves them onto the class
// modshift mod modulus, over a window dense with factors.
TEST(Factors, ModulusFilterAndMovedKBounds) {
  const uint64_t lo = two_52, hi = two_52 + 200000;
  const uint64_t k1 = 100000000000;
  const std::vector<factor_case> cases = {
      {"-M 6 -s 5", ref_query(lo, hi, 1, k1, 100, 2000, +1, 6, 5), {"-M", "6", "-s", "5"}, 2},
      {"-M 4 -s 3, Riesel", ref_query(lo, hi, 1, k1, 100, 2000, -1, 4, 3), {"-M", "4", "-s", "3"}, 2},
      {"-M 3 -s 1 (even members never found)", ref_query(lo, hi, 1, k1, 100, 2000, +1, 3, 1), {"-M", "3", "-s", "1"}, 1},
      {"-M 1: modshift 0, every odd k", ref_query(lo, hi, 1, k1, 100, 2000, +1, 1, 0), {"-M", "1"}, 8},
      {"-M 10 -s 7", ref_query(lo, hi, 1, k1, 100, 2000, +1, 10, 7), {"-M", "10", "-s", "7"}, 0},
      // -s before -M is cut to M/2 = 2: only even k, so never a line.
      {"-s 5 -M 4: even class", ref_query(lo, hi, 1, k1, 100, 2000, +1, 4, 2), {"-s", "5", "-M", "4"}, 0},
      {"-M 4 -s 5: empty class", ref_query(lo, hi, 1, k1, 100, 2000, +1, 4, 5), {"-M", "4", "-s", "5"}, 0},
      // kmax 1000 becomes 1001, and 1001*2^121+1 has this factor.
      {"even kmax moves up to 1001", ref_query(1295428879369, 1295428899369, 10, 1000, 64, 200), {}, 1,
       "1295428889369 | 1001*2^121+1"},
      // kmin 100 becomes 6*16+1 = 97 with -M 6 -s 1.
      {"kmin moves down to 97", ref_query(5373408790737, 5373408810737, 100, 5000, 64, 300, -1, 6, 1),
       {"-M", "6", "-s", "1"}, 1, "5373408800737 | 97*2^185-1"},
      // kmin 12 becomes 13: the factor with k = 11 is outside, 10 -> 11 keeps it.
      {"kmin 12 moves up past 11", ref_query(1099714510000, 1099714512000, 12, 100, 1000, 50000), {}, 0},
      {"kmin 10 moves up to 11", ref_query(1099714510000, 1099714512000, 10, 100, 1000, 50000), {}, 1,
       "1099714511029 | 11*2^29145+1"},
  };
  run_cases(cases);
}

// Worker counts and sieve geometry: the lines do not depend on them. Extra
// workers on the default devices find no device here (GPU i for worker i) and
// do nothing; with -d 0 every worker shares the device and writes concurrently.
TEST(Factors, WorkersAndGeometryDoNotChangeTheLines) {
  const factor_query dense = ref_query(two_52, two_52 + 200000, 1, 100000000000, 100, 2000);
  const factor_query dense_r = ref_query(two_52, two_52 + 200000, 1, 100000000000, 100, 2000, -1);
  const factor_query across = ref_query(two_48 - 100000, two_48 + 100000, 1, 2147483647, 64, 2000);
  const std::vector<factor_case> cases = {
      {"-t 3, devices 1 and 2 missing", dense, {"-t", "3"}, 8},
      {"-t 3 on device 0, small batches", dense, {"-t", "3", "-d", "0", "-m", "1"}, 8},
      {"-t 3 on device 0, tiny chunks, Riesel", dense_r, {"-t", "3", "-d", "0", "-B", "1030", "-C", "18"}, 6},
      {"-t 2 on device 0, F7 factor", ref_query(f7_factor - 1000, f7_factor + 1000, 1, 255, 64, 1000),
       {"-t", "2", "-d", "0", "-m", "1", "-Q", "16777216"}, 3},
      {"odd block and chunk sizes", across, {"-B", "5000", "-C", "999", "--blocks=3"}, 4},
      {"chunk as large as the block, -m 200", across, {"-B", "1024", "-C", "524288", "-m", "200"}, 4},
      {"-t 3 on device 0, wide n, -q", ref_query(4368190833, 4368194833, 1, 1, 1000, 50000),
       {"-t", "3", "-d", "0", "-m", "1", "-q"}, 1},
  };
  run_cases(cases);
}

// The factors file is opened for appending: a second run adds its lines after
// the first run's (and after any earlier content) instead of replacing them.
TEST(Factors, SecondRunAppendsToTheFactorsFile) {
  const factor_query q = ref_query(two_52, two_52 + 200000, 1, 100000000000, 100, 2000);
  const std::set<std::string> want = brute_force_factor_lines(q);
  ASSERT_GE(want.size(), 8u);
  factor_case c{"append", q, {"-f", "found.txt"}, 0};
  std::vector<std::string> args = command_of(c);
  SCOPED_TRACE(joined(args));

  temp_dir dir;
  const std::string earlier = "4503599627370449 | 3*2^99+1\n";
  dir.write("found.txt", earlier);
  run_result first = run_in(dir, args);
  std::string after_first = dir.read("found.txt");
  ASSERT_EQ(after_first.rfind(earlier, 0), 0u) << after_first;
  expect_exact_run(first, after_first.substr(earlier.size()), want, false);
  EXPECT_FALSE(dir.exists("kvfactors.txt"));

  run_result second = run_in(dir, args);
  std::string after_second = dir.read("found.txt");
  ASSERT_EQ(after_second.rfind(after_first, 0), 0u) << after_second;
  expect_exact_run(second, after_second.substr(after_first.size()), want, false);
  EXPECT_EQ(factor_line_list(after_second).size(), 1 + 2 * want.size());
}

// Short and fixed n ranges, where no step of nstep fits the range and pmin:
// every n is tested on its own (d_check_short_ns), with the same filters.
TEST(Factors, ShortAndFixedNRangesMatchTheBruteForce) {
  const uint64_t w0 = two_40, w1 = two_40 + 20000000;
  const std::vector<factor_case> cases = {
      {"one n, k 1..2000000001, Proth", ref_query(w0, w1, 1, 2000000001, 5000, 5001), {}, 50},
      {"one n, k 1..2000000001, Riesel", ref_query(w0, w1, 1, 2000000001, 5000, 5001, -1), {}, 50},
      {"one n, -M 6 -s 1, two workers on device 0", ref_query(w0, w1, 1, 2000000001, 5000, 5001, +1, 6, 1),
       {"-M", "6", "-s", "1", "-t", "2", "-d", "0"}, 10},
      {"300 n in 8 subsections, small batches, Riesel", ref_query(w0, w0 + 2000000, 1000, 200000000, 7000, 7300, -1),
       {"-t", "3", "-d", "0", "-m", "1"}, 150},
      // (An empty n range, -n 5000 -N 5000, is refused at set-up: SetupMessages.)
  };
  run_cases(cases);
}

// A few n, and exactly one n, on factors of a window of the stepping path
// (kmax 65535 and pmin 2^40 give nstep 24, longer than these ranges).
TEST(Factors, OneNOnAKnownFactorOfASteppedWindow) {
  for (int sign : {+1, -1}) {
    const factor_query wide = sign > 0 ? ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200)
                                       : ref_query(1099949600000, 1099949730000, 1, 65535, 64, 200, -1);
    const std::set<std::string> lines = brute_force_factor_lines(wide);
    ASSERT_FALSE(lines.empty());
    const std::string& first = *lines.begin();
    const uint32_t n = static_cast<uint32_t>(std::stoul(first.substr(first.find('^') + 1)));
    factor_query one = wide, few = wide;
    one.nmin = n, one.nmax = n + 1;
    few.nmin = n - 3, few.nmax = n + 4;
    run_cases({{"exactly the n of a known factor", one, {}, 1, first.c_str()},
               {"seven n around it, -q", few, {"-q"}, 1, first.c_str()}});
  }
}

// Each code path of the host device forced by KV_HOST_PATH, over a window
// across 2^52 (the IFMA path's bound: its blocks below, the AVX-512 path's
// above, mixed blocks at the edge), with the generic member (kmax >= 2^31),
// and one just above 2^32 with a narrow member: the same lines as the brute
// force for every path, and the "Detected GPU 0" line names the path. A path
// this CPU lacks is refused with a message naming it and skipped here.
TEST(Factors, EachForcedHostPathMatchesTheBruteForce) {
  const uint64_t two_32 = uint64_t{1} << 32;
  const std::vector<factor_case> cases = {
      {"window across 2^52, generic member", ref_query(two_52 - 50000, two_52 + 50000, 1, 200000000000, 100, 2000), {},
       5},
      {"window across 2^52, generic member, Riesel",
       ref_query(two_52 - 50000, two_52 + 50000, 1, 200000000000, 100, 2000, -1), {}, 5},
      {"p just above 2^32, narrow member", ref_query(two_32 + 1, two_32 + 20000, 1, 1048575, 64, 2000), {}, 10},
  };
  for (const factor_case& c : cases) {
    const std::vector<std::string> args = command_of(c);
    const std::set<std::string> want = brute_force_factor_lines(c.q);
    EXPECT_GE(want.size(), c.min_lines) << c.what << ": the window lost its factors";
    std::printf("%s: %zu factor lines\n", c.what, want.size());
    for (const char* path : {"scalar", "bmi2", "avx2", "avx512", "ifma"}) {
      SCOPED_TRACE(std::string(c.what) + ", KV_HOST_PATH=" + path + "\n  " + joined(args));
      temp_dir dir;
      run_options options;
      options.cwd = dir.path;
      options.timeout_s = 120;
      options.env = {std::string("KV_HOST_PATH=") + path};
      const run_result r = run_program(KV_PROGRAM, args, options);
      const std::string all = r.out + r.err;
      if (all.find(std::string("KV_HOST_PATH=") + path + ": not a path this CPU can run") != std::string::npos) {
        std::printf("KV_HOST_PATH=%s: not available on this CPU, skipped\n", path);
        continue;
      }
      EXPECT_NE(all.find(std::string(", ") + path + " path"), std::string::npos) << all;
      expect_exact_run(r, dir.read("kvfactors.txt"), want, false);
    }
  }
}

} // namespace
