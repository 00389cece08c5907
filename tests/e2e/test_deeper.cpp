// Sieving deeper, through the built program: --output-terms writes the
// input's terms minus the factored ones, in the input's own format and
// layout, equal to the brute force's set and read back whole; factor lines
// already in the factors file remove their terms only when checked; stop
// targets on the factor rate end a run as a stop signal does (checkpoint,
// exit 0) and the same command resumes to the unbroken run's result; the
// rate line's figures; a killed run leaves no terms file or a whole one.
// The rate's clock is pinned by --test-clock (microseconds per million
// numbers of p moved), so the runs reach "M minutes" at a known p.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

using term = std::pair<uint64_t, uint32_t>; // (k, n)
using term_set = std::set<term>;

// 2^45 <= p < 2^45 + 3*10^7: about a million primes, well under a second.
const uint64_t p_lo = uint64_t{1} << 45;
const uint64_t p_hi = p_lo + 30000000;
const uint32_t n_lo = 64, n_end = 84;
const uint32_t one_n = 70; // the layouts of one n
const uint64_t k_top_wide = (uint64_t{1} << 26) - 1;
const uint64_t k_top_one_n = (uint64_t{1} << 30) - 1;

enum class layout { abcd_n, abcd_k, newpgen };

// Every term (k, n) of the box with a factor p_lo <= p < p_hi, k odd: 2^-n
// mod p by exponentiation, then halving modulo p from n to n + 1.
term_set hit_terms(int sign, uint64_t k_top, uint32_t n0, uint32_t n1) {
  term_set hits;
  for (uint64_t p : reference_primes(p_lo, p_hi)) {
    uint64_t r = ref_powmod((p + 1) / 2, n0, p);
    for (uint32_t n = n0; n < n1; ++n) {
      uint64_t k = sign > 0 ? p - r : r;
      if ((k & 1) && k <= k_top) hits.insert({k, n});
      r = (r & 1) ? (r >> 1) + (p >> 1) + 1 : r >> 1;
    }
  }
  return hits;
}

// The hit terms, the corners of the box (so that the scanned ranges are the
// box) and random terms, most of them without a factor in the range.
term_set input_terms(int sign, bool single_n, uint32_t seed) {
  const uint64_t k_top = single_n ? k_top_one_n : k_top_wide;
  const uint32_t n0 = single_n ? one_n : n_lo, n1 = single_n ? one_n + 1 : n_end;
  term_set terms = hit_terms(sign, k_top, n0, n1);
  terms.insert({1, n0});
  terms.insert({k_top, n1 - 1});
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 400; ++i) terms.insert({(rng() % k_top) | 1, n0 + static_cast<uint32_t>(rng() % (n1 - n0))});
  return terms;
}

std::string abcd_by_n(const term_set& terms, int sign) {
  std::map<uint64_t, std::vector<uint32_t>> blocks;
  for (const auto& [k, n] : terms) blocks[k].push_back(n);
  std::string out;
  bool first = true;
  for (const auto& [k, ns] : blocks) {
    out += "ABCD " + std::to_string(k) + "*2^$a" + (sign > 0 ? "+" : "-") + "1 [" + std::to_string(ns[0]) + "]";
    if (first) out += " // Sieved to 1000000000 with srsieve2";
    first = false;
    out += "\n";
    for (size_t i = 1; i < ns.size(); ++i) out += std::to_string(ns[i] - ns[i - 1]) + "\n";
  }
  return out;
}

std::string abcd_by_k(const term_set& terms, int sign) {
  std::string out = "ABCD $a*2^" + std::to_string(one_n) + (sign > 0 ? "+" : "-") + "1 [";
  uint64_t last = 0;
  for (const auto& [k, n] : terms) {
    if (last == 0)
      out += std::to_string(k) + "] // Sieved to 1000000000\n";
    else
      out += std::to_string(k - last) + "\n";
    last = k;
  }
  return out;
}

std::string newpgen(const term_set& terms, const std::string& header_rest) {
  std::string out = "1000000000" + header_rest + "\n";
  for (const auto& [k, n] : terms) out += std::to_string(k) + " " + std::to_string(n) + "\n";
  return out;
}

// An independent reader of the files written: the terms, the first header
// line and whether every line ends with a line break.
struct read_terms {
  term_set terms;
  size_t count = 0; // with repeats
  std::string header;
  bool whole = true;
};

read_terms parse_output(const std::string& text, layout kind) {
  read_terms r;
  r.whole = text.empty() || text.back() == '\n';
  std::istringstream in(text);
  std::string line;
  uint64_t k = 0, n = 0;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) r.header = line;
    if (kind == layout::newpgen) {
      if (!first) {
        unsigned long long kk;
        unsigned nn;
        if (sscanf(line.c_str(), "%llu %u", &kk, &nn) == 2) r.terms.insert({kk, nn}), ++r.count;
      }
    } else if (line.rfind("ABCD ", 0) == 0) {
      unsigned long long a;
      unsigned b;
      if (kind == layout::abcd_n && sscanf(line.c_str(), "ABCD %llu*2^$a%*c1 [%u]", &a, &b) == 2) k = a, n = b;
      if (kind == layout::abcd_k && sscanf(line.c_str(), "ABCD $a*2^%u%*c1 [%llu]", &b, &a) == 2) n = b, k = a;
      r.terms.insert({k, static_cast<uint32_t>(n)}), ++r.count;
    } else {
      (kind == layout::abcd_n ? n : k) += std::stoull(line);
      r.terms.insert({k, static_cast<uint32_t>(n)}), ++r.count;
    }
    first = false;
  }
  return r;
}

// The terms the brute force finds a factor p_lo <= p < p_end for.
term_set factored(const term_set& terms, int sign, uint64_t p_end, std::set<std::string>* lines = nullptr) {
  factor_query q = ref_query(p_lo, p_end, 1, k_top_one_n, n_lo, n_end, sign);
  q.candidates = &terms;
  std::set<std::string> found = brute_force_factor_lines(q);
  term_set out;
  for (const std::string& l : found) {
    unsigned long long p, k;
    unsigned n;
    if (sscanf(l.c_str(), "%llu | %llu*2^%u", &p, &k, &n) == 3) out.insert({k, n});
  }
  if (lines) *lines = found;
  return out;
}

term_set minus(const term_set& a, const term_set& b) {
  term_set out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

run_result run(const temp_dir& dir, std::vector<std::string> args) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  return run_program(KV_PROGRAM, args, o);
}

std::vector<std::string> range_args(uint64_t hi = p_hi) {
  return {"-p", std::to_string(p_lo), "-P", std::to_string(hi), "-q"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string wrote_line(size_t kept, size_t removed) {
  return "Wrote " + std::to_string(kept) + " terms to out (" + std::to_string(removed) + " removed)";
}

struct layout_case {
  const char* name;
  layout kind;
  int sign;
  std::string header_rest; // NewPGen: the header after its first field
  bool crlf = false;         // the input's lines end in CR LF (the output's in LF)
};

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Every layout: the output is the input minus the brute force's factored
// terms, in the input's layout with the depth recorded, and reads back.
TEST(OutputTerms, EveryLayoutIsTheInputMinusTheFactoredTerms) {
  const layout_case cases[] = {
      {"ABCD by n, Proth", layout::abcd_n, +1, ""},
      {"ABCD by n, Riesel", layout::abcd_n, -1, ""},
      {"ABCD by k, one n", layout::abcd_k, +1, ""},
      {"NewPGen :P:", layout::newpgen, +1, ":P:1:2:257"},
      {"NewPGen :P: Riesel", layout::newpgen, -1, ":P:0:2:255"},
      {"NewPGen :M:", layout::newpgen, -1, ":M:1:2:258"},
      {"NewPGen one n", layout::newpgen, +1, ":P:1:2:1"},
      {"ABCD by n, CR LF", layout::abcd_n, +1, "", true},
      {"NewPGen :M:, CR LF", layout::newpgen, -1, ":M:1:2:2", true},
  };
  uint32_t seed = 1;
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool single_n = c.kind == layout::abcd_k || c.header_rest == ":P:1:2:1";
    const term_set input = input_terms(c.sign, single_n, seed++);
    const std::string text = c.kind == layout::abcd_n   ? abcd_by_n(input, c.sign)
                             : c.kind == layout::abcd_k ? abcd_by_k(input, c.sign)
                                                        : newpgen(input, c.header_rest);
    temp_dir dir;
    dir.write("in", c.crlf ? with_crlf(text) : text);
    run_result r = run(dir, range_args() + std::vector<std::string>{"-i", "in", "--output-terms=out"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const term_set gone = factored(input, c.sign, p_hi);
    ASSERT_GT(gone.size(), 5u) << "the case needs factors to remove";
    const term_set expected = minus(input, gone);
    EXPECT_NE(r.out.find(wrote_line(expected.size(), gone.size())), std::string::npos) << r.out;
    const read_terms got = parse_output(dir.read("out"), c.kind);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.count, expected.size());
    EXPECT_TRUE(got.terms == expected);
    if (c.kind == layout::newpgen) {
      EXPECT_EQ(got.header, std::to_string(p_hi) + c.header_rest);
    } else {
      EXPECT_NE(got.header.find("// Sieved to " + std::to_string(p_hi)), std::string::npos) << got.header;
      EXPECT_EQ(got.header.rfind(c.kind == layout::abcd_k ? "ABCD $a*2^70" : "ABCD ", 0), 0u) << got.header;
    }
    EXPECT_EQ(dir.exists("out.tmp"), false);
    // Read back: the same terms, and no factor left in the range.
    run_result back = run(dir, range_args() + std::vector<std::string>{"-i", "out", "-f", "again.txt"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_NE(back.out.find("Read " + std::to_string(expected.size()) + " terms from"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("Found 0 factors"), std::string::npos);
  }
}

// Lines already in the factors file remove their terms only when the prime
// divides the term; a damaged line removes nothing and is counted.
TEST(OutputTerms, FactorsFileLinesAreCheckedBeforeTheyRemoveATerm) {
  const term_set input = input_terms(+1, false, 7);
  const term_set gone = factored(input, +1, p_hi);
  // Two terms without a factor in the range: one with a true small factor
  // (from an earlier, shallower sieve), one with a line whose prime does not
  // divide it.
  term small{0, 0}, untouched{0, 0};
  uint64_t small_p = 0;
  for (const term& t : minus(input, gone)) {
    for (uint64_t q : {3ull, 5ull, 7ull, 11ull, 13ull}) {
      if (small_p == 0 && ref_mulmod(t.first % q, ref_powmod(2, t.second, q), q) == q - 1) {
        small = t;
        small_p = q;
      }
    }
    if (untouched.first == 0 && t != small && ref_mulmod(t.first % 1000003, ref_powmod(2, t.second, 1000003), 1000003) != 1000002)
      untouched = t;
  }
  ASSERT_NE(small_p, 0u);
  ASSERT_NE(untouched.first, 0u);
  temp_dir dir;
  dir.write("in", abcd_by_n(input, +1));
  dir.write("kvfactors.txt", ref_factor_line(small_p, small.first, small.second, +1) + "\n" +
                                 ref_factor_line(1000003, untouched.first, untouched.second, +1) + "\n" +
                                 "1000003 | " + std::to_string(untouched.first) + "*2^" +
                                 std::to_string(untouched.second) + "+1 and more\n" + "no factors\n" +
                                 ref_factor_line(7, 3, 1, -1) + "\n");
  run_result r = run(dir, range_args() + std::vector<std::string>{"-i", "in", "--output-terms", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Skipped 2 lines of factors file `kvfactors.txt'"), std::string::npos) << r.err;
  term_set expected = minus(input, gone);
  expected.erase(small);
  EXPECT_TRUE(expected.count(untouched));
  EXPECT_NE(r.out.find(wrote_line(expected.size(), gone.size() + 1)), std::string::npos) << r.out;
  EXPECT_TRUE(parse_output(dir.read("out"), layout::abcd_n).terms == expected);
}

TEST(OutputTerms, NeedsAnInputFileOfItsOwn) {
  temp_dir dir;
  dir.write("in", abcd_by_n({{3, 70}}, +1));
  run_result a = run(dir, range_args() + std::vector<std::string>{"-k", "1", "-K", "9", "-n", "64", "-N", "84",
                                                                   "--output-terms", "out"});
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_NE(a.err.find("--output-terms needs an input file (-i)"), std::string::npos) << a.err;
  run_result b = run(dir, range_args() + std::vector<std::string>{"-i", "in", "--output-terms", "in"});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(dir.read("in"), abcd_by_n({{3, 70}}, +1));
  // A terms file that cannot be written is a failure of the run (-108),
  // though its range is complete and its factors saved.
  run_result c = run(dir, range_args() + std::vector<std::string>{"-i", "in", "--output-terms", "no/out"});
  EXPECT_EQ(c.exit_code, 148) << c.err;
  EXPECT_NE(c.err.find("Cannot write the remaining terms to `no/out'"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Sieve complete"), std::string::npos);
}

uint64_t stop_p(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("Stop target reached at p=([0-9]+): "))) return 0;
  return std::stoull(m[1]);
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines = factor_line_list(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A target stops the run as SIGINT would: checkpoint kept, factors saved,
// the terms written to the p reached, exit 0; the same command resumes and
// stops again further on; without the target the run completes, and its
// factors and terms equal an unbroken run's.
TEST(StopTargets, AStoppedRunResumesToTheUnbrokenResult) {
  const term_set input = input_terms(+1, false, 11);
  const std::string text = abcd_by_n(input, +1);
  // One minute of the rate's clock per 10^7 numbers of p.
  const std::vector<std::string> base =
      range_args() + std::vector<std::string>{"-i", "in", "--output-terms", "out", "-r", "0", "--rate-minutes=1",
                                              "--test-clock=6000000", "-T", "1"};
  temp_dir whole, parts;
  whole.write("in", text);
  parts.write("in", text);
  run_result unbroken = run(whole, base);
  ASSERT_EQ(unbroken.exit_code, 0) << unbroken.err;
  EXPECT_EQ(stop_p(unbroken.err), 0u);

  const std::vector<std::string> target = base + std::vector<std::string>{"--spf-target=0.000001"};
  run_result first = run(parts, target);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const uint64_t p1 = stop_p(first.err);
  ASSERT_GT(p1, p_lo + 10000000) << first.err;
  ASSERT_LT(p1, p_hi);
  EXPECT_NE(first.err.find("sec. per factor over the last 1 min. (target 1e-06)"), std::string::npos) << first.err;
  EXPECT_TRUE(parts.exists("kvcheck" + std::to_string(p_lo) + ".txt"));
  // Sieved to p1: the factors below it are saved and their terms removed.
  std::set<std::string> lines1;
  const term_set gone1 = factored(input, +1, p1, &lines1);
  EXPECT_EQ(factor_lines_in(parts.read("kvfactors.txt")), lines1);
  const read_terms out1 = parse_output(parts.read("out"), layout::abcd_n);
  EXPECT_TRUE(out1.terms == minus(input, gone1));
  EXPECT_NE(out1.header.find("// Sieved to " + std::to_string(p1)), std::string::npos) << out1.header;

  run_result second = run(parts, target);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("Resuming from checkpoint"), std::string::npos) << second.err;
  // The main thread tests the target when it wakes, and these runs are
  // short (one CPU, -T 1, keeps them long enough for the first stop): the
  // second may reach the end of the range first. Then it
  // is complete, says no stop, and leaves no checkpoint to resume.
  std::string rest_err;
  if (second.err.find("Sieve complete") == std::string::npos) {
    const uint64_t p2 = stop_p(second.err);
    EXPECT_GT(p2, p1 + 10000000) << second.err;
    run_result rest = run(parts, base);
    ASSERT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_NE(rest.err.find("Sieve complete"), std::string::npos);
    rest_err = rest.err;
  } else {
    EXPECT_EQ(stop_p(second.err), 0u) << second.err;
  }
  EXPECT_EQ(sorted_lines(parts.read("kvfactors.txt")), sorted_lines(whole.read("kvfactors.txt")))
      << "first:\n" << first.err << "second:\n" << second.err << "rest:\n" << rest_err;
  EXPECT_EQ(parts.read("out"), whole.read("out"));
  EXPECT_FALSE(parts.exists("kvcheck" + std::to_string(p_lo) + ".txt"));
}

TEST(StopTargets, FactorsPerSecondAndTargetsNotReached) {
  const term_set input = input_terms(-1, false, 13);
  temp_dir dir;
  dir.write("in", abcd_by_n(input, -1));
  const std::vector<std::string> base = range_args() + std::vector<std::string>{
                                            "-i", "in", "-r", "0", "--rate-minutes=1", "--test-clock=6000000"};
  run_result fps = run(dir, base + std::vector<std::string>{"--fps-target=1000"});
  ASSERT_EQ(fps.exit_code, 0) << fps.err;
  EXPECT_GT(stop_p(fps.err), p_lo);
  EXPECT_NE(fps.err.find("factors per sec. over the last 1 min. (target 1000)"), std::string::npos) << fps.err;
  // Targets the run does not cross once it has lasted two minutes (a
  // window without factors would cross any): it completes, and its status
  // lines end with the recent rate.
  run_result none = run(dir, base + std::vector<std::string>{"--rate-minutes=2", "--spf-target=1e9", "--fps-target=1e-9"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(stop_p(none.err), 0u);
  EXPECT_NE(none.err.find("Sieve complete"), std::string::npos);
  EXPECT_TRUE(std::regex_search(none.out, std::regex("done\\. .* (inf|[0-9.]+) sec/factor, [0-9.e+-]+ factors/sec \\(2 min\\)")))
      << none.out;
  for (const char* bad : {"--spf-target=0", "--fps-target=-1", "--spf-target=x", "--rate-minutes=0"}) {
    run_result r = run(dir, base + std::vector<std::string>{bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
  }
}

// The rate line of a run with known factors: the brute force's count, the
// rate clock's seconds, and seconds per factor from those two.
TEST(FactorRate, TheLineOfARunWithKnownFactors) {
  const term_set input = input_terms(+1, false, 17);
  const size_t known = factored(input, +1, p_hi).size();
  ASSERT_GT(known, 5u);
  temp_dir dir;
  dir.write("in", abcd_by_n(input, +1));
  run_result r = run(dir, range_args() + std::vector<std::string>{"-i", "in", "--test-clock=6000000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("Factor rate: ([0-9]+) factors in ([0-9.]+) sieve sec\\., ([0-9.]+) sec\\. "
                                           "per factor overall, ([0-9.]+) over the last 10 min\\.\n")))
      << r.err;
  EXPECT_EQ(std::stoull(m[1]), known);
  const double seconds = std::stod(m[2]);
  // Six seconds per million numbers, to the end position (at most a block past pmax).
  EXPECT_GE(seconds, 180.0);
  EXPECT_LE(seconds, 180.0 + 6 * 8.5);
  char spf[32];
  snprintf(spf, sizeof spf, "%.2f", seconds / static_cast<double>(known));
  EXPECT_EQ(m[3].str(), spf);
  EXPECT_EQ(m[4].str(), spf); // the run is shorter than its window
  // Without factors.
  temp_dir empty;
  empty.write("in", abcd_by_n({{3, 70}}, +1));
  run_result z = run(empty, range_args() + std::vector<std::string>{"-i", "in"});
  ASSERT_EQ(z.exit_code, 0) << z.err;
  EXPECT_TRUE(std::regex_search(z.err, std::regex("Factor rate: 0 factors in [0-9.]+ sieve sec\\., inf sec\\. per factor "
                                                  "overall, inf over the last 10 min\\.")))
      << z.err;
}

// A run killed at the end leaves no terms file or a whole one.
TEST(OutputTerms, AKilledRunLeavesNoFileOrAWholeOne) {
  term_set input = input_terms(+1, false, 19);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) input.insert({(rng() % k_top_wide) | 1, n_lo + static_cast<uint32_t>(rng() % 20)});
  const term_set expected = minus(input, factored(input, +1, p_hi));
  const std::string text = abcd_by_n(input, +1);
  int absent = 0, whole = 0;
  for (double delay : {0.0, 0.002, 0.005, 0.01, 0.03}) {
    temp_dir dir;
    dir.write("in", text);
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 120;
    o.signal = SIGKILL;
    o.after_text = "Sieve complete";
    o.delay_s = delay;
    run_program(KV_PROGRAM, range_args() + std::vector<std::string>{"-i", "in", "--output-terms", "out"}, o);
    if (!dir.exists("out")) {
      ++absent;
      continue;
    }
    const read_terms got = parse_output(dir.read("out"), layout::abcd_n);
    EXPECT_TRUE(got.whole);
    EXPECT_TRUE(got.terms == expected) << "delay " << delay;
    ++whole;
  }
  EXPECT_EQ(absent + whole, 5);
}

#ifdef KV_BOINC_PROGRAM
TEST(StopTargets, TheBoincBuildRefusesThem) {
  temp_dir dir;
  dir.write("in", abcd_by_n({{3, 70}}, +1));
  // Every end of the BOINC build goes through the client library's finish
  // call, which takes its time: two of the options stand for all four.
  for (const char* option : {"--fps-target=0.5", "--output-terms=out"}) {
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 60;
    run_result r = run_program(KV_BOINC_PROGRAM, range_args() + std::vector<std::string>{"-i", "in", option}, o);
    EXPECT_EQ(r.exit_code, 1) << option;
    EXPECT_NE(r.err.find("is not available in the BOINC build"), std::string::npos) << option << r.err;
    EXPECT_FALSE(dir.exists("out"));
  }
}
#endif

} // namespace
