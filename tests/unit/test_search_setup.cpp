// The search layer's options and set-up: option ranges and the modshift rule,
// the help lines, every validation message with status -178 (exit code 78),
// the completed parameters (moved k bounds, default nmin, nstep), the factors
// file, and the trial-prime table against an independent sieve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/run_config.h"
#include "search/confirm.h"
#include "search/search_hooks.h"
#include "search/search_params.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

// Both option structs are globals that outlive a test, so each test starts from their default
// values here instead of inheriting what an earlier one set. nthreads is then set to 1 on top of
// those defaults.
void reset_search() {
  g_search = search_params{};
  g_config = run_config{};
  g_config.nthreads = 1;
}

// --- options ---------------------------------------------------------------

struct option_case {
  // The option letter, the value text and the status search_option must return: 0 for accepted, -1
  // for text that is not a number (10x), -2 for a number out of range.
  int code;
  const char* text;
  int32_t status;
};

TEST(SearchOption, RangesOfEachCode) {
  // Limits are tested in pairs around the edge. 4611686018427387903 is 2^62-1 and passes for -k,
  // while 1b62, meaning 1*2^62, gives -2. For -m the top value itself is allowed: 1b31 passes and
  // 2147483649, which is 2^31+1, does not.
  const option_case cases[] = {
      {'k', "1", 0},          {'k', "0", -2},         {'k', "4611686018427387903", 0},
      {'k', "1b62", -2},      {'K', "10x", -1},       {'K', "1b62", -2},
      {'n', "2147483647", 0}, {'n', "2147483648", -2}, {'n', "0", -2},
      {'N', "1b31", -2},      {'M', "0", -2},          {'M', "2147483647", 0},
      {'s', "0", -2},         {'d', "0", 0},           {'d', "2147483648", -2},
      {'m', "0", -2},         {'m', "1b31", 0},        {'m', "2147483649", -2},
      {'b', "7", 0},          {'b', "junk", 0},
  };
  for (const auto& c : cases) {
    // Resetting per case keeps a value accepted in one row from affecting the next.
    reset_search();
    EXPECT_EQ(search_option(c.code, c.text, nullptr), c.status)
        << "-" << static_cast<char>(c.code) << " " << c.text;
  }
}

// A refused value must leave the field as the last good option set it, so a caller that sees -2
// still holds a usable setting: kmax stays 5000 and device stays 3.
TEST(SearchOption, FailedParseKeepsTheOldValue) {
  reset_search();
  ASSERT_EQ(search_option('K', "5000", nullptr), 0);
  EXPECT_EQ(search_option('K', "0", nullptr), -2);
  EXPECT_EQ(g_search.kmax, 5000u);
  ASSERT_EQ(search_option('d', "3", nullptr), 0);
  EXPECT_EQ(search_option('d', "-1", nullptr), -2);
  EXPECT_EQ(g_search.device, 3);
}

// -M sets modshift to M/2 each time it is handled, so it replaces an earlier -s: 5 becomes 4/2 =
// 2. A later -s wins and is stored as given, which is why 5 stays 5 under M = 4. With M = 1 the
// integer division gives 0.
TEST(SearchOption, ModshiftRule) {
  reset_search();
  search_option('s', "5", nullptr);
  search_option('M', "4", nullptr);
  EXPECT_EQ(g_search.modshift, 2u) << "-s 5 -M 4";

  reset_search();
  search_option('M', "4", nullptr);
  search_option('s', "5", nullptr);
  EXPECT_EQ(g_search.modshift, 5u) << "-M 4 -s 5";

  reset_search();
  search_option('M', "1", nullptr);
  EXPECT_EQ(g_search.modshift, 0u) << "-M 1";

  // The rule runs even when the -M value does not parse.
  reset_search();
  // The modulus keeps its default of 2 because x does not parse, and 2/2 = 1 still replaces the 7.
  search_option('s', "7", nullptr);
  EXPECT_EQ(search_option('M', "x", nullptr), -1);
  EXPECT_EQ(g_search.modulus, 2u);
  EXPECT_EQ(g_search.modshift, 1u);
}

// The third argument separates the two sources of a name: with a config file name the text is
// copied, with nullptr the pointer itself is kept.
TEST(SearchOption, FileNamesFromTheConfigFileAreCopied) {
  reset_search();
  char line[32] = "x.txt";
  search_option('i', line, "kvconfig.txt");
  search_option('f', line, "kvconfig.txt");
  // Reusing the buffer, as a line-by-line reader would, shows a stored pointer at once: the names
  // would then read "overwritten".
  strcpy(line, "overwritten");
  EXPECT_STREQ(g_search.input_file, "x.txt");
  EXPECT_STREQ(g_search.factors_file, "x.txt");

  const char* arg = "y.txt";
  search_option('f', arg, nullptr);
  // EXPECT_EQ on two char pointers compares addresses, not text, so this checks that a
  // command-line name is not copied.
  EXPECT_EQ(g_search.factors_file, arg);
  // -R takes no value, so a null text must be accepted for it.
  search_option('R', nullptr, nullptr);
  EXPECT_EQ(g_search.sign, -1);
}

TEST(SearchHelp, FifteenLinesWithTheDefaultsAndLimits) {
  testing::internal::CaptureStdout();
  search_help();
  std::string out = testing::internal::GetCapturedStdout();
  auto lines = split_lines(out);
  // This has to be an ASSERT: the checks below index up to lines[14] and would read past the end
  // of a shorter list.
  ASSERT_EQ(lines.size(), 15u) << out;
  EXPECT_EQ(lines[0], "-f --factors=FILE  Write factors to FILE (default `kvfactors.txt')");
  EXPECT_EQ(lines[2], "-M --modulus=M     Modulus of the class that -s picks (default M=2)");
  EXPECT_EQ(lines[3], "-s --modshift=S    Print only k's == S mod M. Default 1, or M/2");
  EXPECT_EQ(lines[5], "-K --kmax=K1       Sieve for primes k*2^n+/-1 with K0 <= k <= K1 < P0");
  EXPECT_EQ(lines[8], "-N --nmax=N1       Sieve for primes k*2^n+/-1 with N0 <= n < N1");
  EXPECT_EQ(lines[10], "-d --device=N      Use GPU N for every thread (default: thread i on GPU i)");
  EXPECT_EQ(lines[11], "   --backend=API   Use cuda, opencl (GPUs and CPUs) or host devices only");
  EXPECT_EQ(lines[12], "   --list-devices  List the devices -d can name, then exit");
  EXPECT_EQ(lines[13], "   --output-terms=FILE  With -i: write the terms without a known factor to FILE");
  EXPECT_EQ(lines[14], "Without -i, -k, -K and -N are required; P0 > 2^32 and K1 < P0 always.");
  EXPECT_EQ(out.find("bitsatatime"), std::string::npos);
}

// --- set-up ----------------------------------------------------------------

struct setup_case {
  // Label shown by SCOPED_TRACE when the case fails.
  const char* what;
  // Zero in kmin, kmax or nmax stands for "not given" and is refused. Zero in nmin is accepted and
  // replaced by a computed default.
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
  uint64_t pmin;
  const char* expect; // text that must appear on stderr or stdout
  int exit_code;      // -1: any status (the GPU parameters may refuse later)
};

// Runs set-up in the child with standard output joined to standard error, so
// the death-test regex sees the set-up lines too; reports the completed values.
[[noreturn]] void setup_child(const setup_case& c, const std::string& factors,
                              void (*options)() = nullptr) {
  // Death tests match their pattern against standard error alone, hence the redirection.
  dup2(2, 1);
  // _exit does not flush stdio, so buffered text would be lost. Without a buffer the lines also
  // keep their order relative to those written to standard error.
  setvbuf(stdout, nullptr, _IONBF, 0);
  reset_search();
  // Options run before the case's own values are stored, so the bounds in the case win over any an
  // option sets.
  if (options) options();
  g_config.pmin = c.pmin;
  g_search.kmin = c.kmin;
  g_search.kmax = c.kmax;
  g_search.nmin = c.nmin;
  g_search.nmax = c.nmax;
  // This stores a pointer into the caller's string, which stays valid because the child never
  // returns.
  g_search.factors_file = factors.c_str();
  // Refused parameters end the process inside this call, so the "completed" line appears just for
  // accepted ones.
  search_setup();
  printf("completed: kmin=%llu kmax=%llu nmin=%u setup_nstep=%u\n",
         static_cast<unsigned long long>(g_search.kmin),
         static_cast<unsigned long long>(g_search.kmax), g_search.nmin, g_search.setup_nstep);
  _exit(0);
}

class SearchSetup : public testing::Test {
protected:
  // Each test gets its own fixture and directory, but the cases looped over within one test share
  // the same f.txt.
  temp_dir dir;
};

constexpr uint64_t p40 = uint64_t{1} << 40;
constexpr uint64_t span_limit = uint64_t{3} << 36;

TEST_F(SearchSetup, ValidationMessagesAndLimits) {
  // The nstep values follow from the smallest step with kmax*2^nstep >= pmin, using kmax after its
  // move to the odd class. For kmax 1000, 1001*2^30 is below 2^40 and 1001*2^31 is not, so nstep
  // is 31. With pmin 2^32+1, 1001*2^22 = 4198498304 falls short, which gives 23.
  const setup_case cases[] = {
      {"no kmin", 0, 1000, 100, 2000, p40,
       "Please specify an input file or all of kmin, kmax, and nmax\n"
       "Run with -h for the options and their limits.\n", 78},
      {"no kmax", 1, 0, 100, 2000, p40,
       "Please specify an input file or all of kmin, kmax, and nmax\n", 78},
      {"no nmax", 1, 1000, 100, 0, p40,
       "Please specify an input file or all of kmin, kmax, and nmax\n", 78},
      {"kmin > kmax", 1001, 1000, 100, 2000, p40, "kmin <= kmax is required\n", 78},
      {"kmax = pmin", p40 - 10, p40, 100, 2000, p40, "kmax < pmin is required\n", 78},
      {"kmax = pmin-1", p40 - 10, p40 - 1, 100, 2000, p40, "nstart=100, nstep=1\n", -1},
      {"span 3*2^36", 1, 1 + span_limit, 100, 2000, uint64_t{1} << 50,
       "kmax-kmin < 3*2^36 is required\n", 78},
      {"span 3*2^36-1", 1, span_limit, 100, 2000, uint64_t{1} << 50, "nstart=100, nstep=", -1},
      {"nmin > nmax", 1, 1000, 2001, 2000, p40, "nmin <= nmax is required\n", 78},
      // nmax is exclusive: an empty n range is refused, saying so.
      {"nmin = nmax", 1, 1000, 2000, 2000, p40,
       "nmin < nmax is required: nmax is exclusive (nmin <= n < nmax), so n 2000 to 2000 is empty; "
       "-n 2000 -N 2001 sieves n = 2000 alone\n", 78},
      {"nmin = nmax - 1", 1, 1000, 2000, 2001, p40, "nstart=2000, nstep=31\n", -1},
      // The kernels' bound, before anything else of the range (here even
      // before kmax < pmin): pmin 2^32 is refused, 2^32 + 1 is not.
      {"pmin 2^32", 1, 1000, 100, 2000, uint64_t{1} << 32, "Error: PMin is too small, <= 2^32!\n", 78},
      {"pmin 2^32, kmax above it", 1, (uint64_t{1} << 32) + 10, 100, 2000, uint64_t{1} << 32,
       "Error: PMin is too small, <= 2^32!\n", 78},
      {"pmin 2^32 + 1", 1, 1000, 100, 2000, (uint64_t{1} << 32) + 1, "nstart=100, nstep=23\n", -1},
      {"default nmin", 1, 65536, 0, 2000, p40, "nstart=63, nstep=", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string factors = dir.file("f.txt");
    // Exit code 78 is -178 reduced to the eight bits a process status keeps: 256-178. Where
    // exit_code is -1 the predicate accepts any ending and the case rests on the printed text.
    if (c.exit_code >= 0)
      EXPECT_EXIT(setup_child(c, factors), testing::ExitedWithCode(c.exit_code), regex_literal(c.expect));
    else
      EXPECT_EXIT(setup_child(c, factors), [](int) { return true; }, regex_literal(c.expect));
  }
}

TEST_F(SearchSetup, CompletedParameters) {
  // setup_nstep keeps the step computed from kmax and pmin even when a later stage lowers the
  // working step, so the completed line can show 21 or 40 after a "changed to" message. For the
  // single n, 2000000001*2^9 is about 1.02*10^12, under 2^40, so the step is 10.
  const setup_case cases[] = {
      // An even kmax moves up onto the odd class: 1000 -> 1001.
      {"moved bounds", 1, 1000, 100, 2000, p40,
       "korvane initialized: 1 <= k <= 1001, 100 <= n < 2000\n"
       "completed: kmin=1 kmax=1001 nmin=100 setup_nstep=31",
       0},
      {"even kmin", 10, 999, 100, 2000, p40, "completed: kmin=11 kmax=999", 0},
      // (2^20-1)*2^21 >= 2^40 > (2^20-1)*2^20 gives nstep 21, but a step of
      // 21 needs pmin >= 2^(64-21): the engine tests every n on its own.
      {"nstep 21", 1, (1u << 20) - 1, 100, 2000, p40,
       "nstart=100, nstep=21\nShort n range: nstep changed to 1, each n tested (d_check_short_ns)\n"
       "korvane initialized: 1 <= k <= 1048575, 100 <= n < 2000\n"
       "completed: kmin=1 kmax=1048575 nmin=100 setup_nstep=21",
       0},
      {"one n", 1, 2000000001, 5000, 5001, p40,
       "nstart=5000, nstep=10\nShort n range: nstep changed to 1, each n tested (d_check_short_ns)\n"
       "korvane initialized: 1 <= k <= 2000000001, 5000 <= n < 5001\n",
       0},
      {"nstep 1", p40 / 2 + 1, p40 / 2 + 1001, 100, 2000, p40, "nstart=100, nstep=1\n", -1},
      // 1025*2^39 < 2^50 <= 1025*2^40; the GPU engine lowers nstep to 32.
      {"nstep 40", 1, 1025, 100, 20000, uint64_t{1} << 50,
       "nstart=100, nstep=40\nnstep changed to 32\n"
       "korvane initialized: 1 <= k <= 1025, 100 <= n < 20000\n"
       "completed: kmin=1 kmax=1025 nmin=100 setup_nstep=40",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string factors = dir.file("f.txt");
    if (c.exit_code >= 0)
      EXPECT_EXIT(setup_child(c, factors), testing::ExitedWithCode(c.exit_code), regex_literal(c.expect));
    else
      EXPECT_EXIT(setup_child(c, factors), [](int) { return true; }, regex_literal(c.expect));
  }
}

// Both bounds move up to the next member of the class. The one below 200 is 6*32+5 = 197, and
// stopping there would drop a requested part of the range.
TEST_F(SearchSetup, ModulusFilterMovesBothBounds) {
  // -M 6 -s 5: kmin 100 -> 6*16+5 = 101, kmax 200 -> 6*33+5 = 203.
  auto options = [] {
    // -M must come first, because it would reset modshift to 6/2 = 3 after -s.
    search_option('M', "6", nullptr);
    search_option('s', "5", nullptr);
  };
  setup_case c{"", 100, 200, 100, 2000, p40, "", 0};
  EXPECT_EXIT(setup_child(c, dir.file("f.txt"), options), [](int) { return true; },
              regex_literal("completed: kmin=101 kmax=203"));
}

TEST_F(SearchSetup, UnopenableFactorsFile) {
  setup_case c{"", 1, 1000, 100, 2000, p40, "", 0};
  // The parent directories do not exist, so opening the file for writing fails whatever the user's
  // rights.
  std::string bad = dir.file("no/such/dir/factors.txt");
  EXPECT_EXIT(setup_child(c, bad), testing::ExitedWithCode(148),
              regex_literal("Cannot open factors file `" + bad + "'\n"));
}

// A factors file cut in the middle of a line (the process was killed while
// writing) gets a line feed first, so the next factor line stands on its own.
TEST_F(SearchSetup, CutLastLineIsEnded) {
  const std::string cut = "1099511627791 | 7*2^100+1\n1099511627803 | 9";
  // The line feed is added just when the last byte is not one already: a complete line gets no
  // blank line after it, and an empty file does not start with one.
  const struct {
    std::string before, after;
  } files[] = {
      {cut, cut + "\n1 | 3*2^100+1\n"},
      {"1 | 5*2^100+1\n", "1 | 5*2^100+1\n1 | 3*2^100+1\n"},
      {"", "1 | 3*2^100+1\n"},
  };
  for (const auto& f : files) {
    dir.write("f.txt", f.before);
    // Set-up and writing run in the child, so the parent's globals and open streams stay
    // untouched.
    auto child = [&] {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      reset_search();
      g_config.pmin = p40;
      g_search.kmin = 1;
      g_search.kmax = 1000;
      g_search.nmin = 100;
      g_search.nmax = 2000;
      std::string name = dir.file("f.txt");
      g_search.factors_file = name.c_str();
      search_setup();
      // The arguments are the factor, k and n, written as "1 | 3*2^100+1".
      write_factor(1, 3, 100);
      // Closing the stream flushes the new line to disk, which _exit would not do.
      fclose(g_products.factors_stream);
      _exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // EXPECT_EXIT waits for the child to end, so the file is complete when the parent reads it.
    EXPECT_EQ(dir.read("f.txt"), f.after) << "before: " << f.before;
  }
}

// --- trial primes ----------------------------------------------------------

TEST(TrialPrimes, EveryOddPrimeFrom11Below32781) {
  build_trial_primes();
  std::vector<uint64_t> expect = reference_primes(11, 32781);
  // Equal counts are asserted first so that the loop cannot index beyond the built table.
  ASSERT_EQ(g_products.trial_count, expect.size());
  for (size_t i = 0; i < expect.size(); ++i)
    ASSERT_EQ(g_products.trial_primes[i], expect[i]) << "entry " << i;
  EXPECT_EQ(g_products.trial_primes[0], 11u);
  // 32779 is the last prime below the bound; 32781 itself is 3*10927, so it makes no difference
  // whether the bound is inclusive.
  EXPECT_EQ(g_products.trial_primes[g_products.trial_count - 1], 32779u);
  // The table is a global allocation released with free. Clearing the pointer and the count as
  // well keeps later tests from seeing a stale table.
  free(g_products.trial_primes);
  g_products.trial_primes = nullptr;
  g_products.trial_count = 0;
}

} // namespace
