// Input sieve files end to end, through the built program: a run with an ABCD
// or a NewPGen file reports exactly the factors of the listed terms that the
// brute-force reference finds (no small-factor test then), for Proth and
// Riesel forms, with the ranges taken from the file or narrowed on the
// command line; every failure of the file has its message, stream and exit
// status and starts no sieve; cut and binary files never crash; a file of
// 20 MB is read whole.
// The readers' own unit tests (tests/unit/test_input_files.cpp) check the
// scan, the marks and each message by calling the functions; here only what
// the whole program shows is checked.
// Longer than most files: the runs of both formats and all their failures
// share one way of writing a file, running the program on it and comparing
// its lines with the brute force.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

using term = std::pair<uint64_t, uint32_t>; // (k, n)
using term_set = std::set<term>;

// Exit statuses as the shell sees them.
constexpr int status_of(int code) { return code & 0xff; }
const int open_failed = status_of(-108); // 148
const int invalid_file = status_of(-140); // 116
const int bad_params = status_of(-178);   // 78

// The search of the factor runs: 2^45 <= p < 2^45 + 10^8 (about 3.2 million
// primes), 1 <= k < 2^26 and 64 <= n < 84. nstep is then 19, which the n range
// (21 rows) and pmin (2^45 >= 2^(64-19)) both allow; the program needs well
// under a second for it on the host backend.
const uint64_t p_lo = uint64_t{1} << 45;
const uint64_t p_hi = p_lo + 100000000;
const uint64_t k_top = (uint64_t{1} << 26) - 1; // odd: the scan's kmax stays put
const uint32_t n_lo = 64, n_end = 84;             // n_end exclusive

struct hit {
  uint64_t p, k;
  uint32_t n;
};

// Every (p, k, n) of the search box with p | k*2^n+sign, without any filter,
// for both signs at once: r = 2^-n mod p steps by halving modulo p; the Proth
// k is p - r, the Riesel k is r. Only odd k count (even ones are found as the
// odd k with a larger n). ref_powmod gives the start value.
void all_hits(std::vector<hit>* proth, std::vector<hit>* riesel) {
  for (uint64_t p : reference_primes(p_lo, p_hi)) {
    uint64_t r = ref_powmod((p + 1) / 2, n_lo, p);
    for (uint32_t n = n_lo; n < n_end; ++n) {
      uint64_t kp = p - r, kr = r;
      if ((kp & 1) && kp <= k_top) proth->push_back({p, kp, n});
      if ((kr & 1) && kr <= k_top) riesel->push_back({p, kr, n});
      r = (r & 1) ? (r >> 1) + (p >> 1) + 1 : r >> 1; // r/2 mod p, p odd
    }
  }
}

// True when k*2^n+sign has an odd prime factor below 2^15.
bool has_small_factor(uint64_t k, uint32_t n, int sign) {
  static const std::vector<uint64_t> qs = reference_primes(3, 1u << 15);
  for (uint64_t q : qs) {
    uint64_t r = ref_mulmod(k % q, ref_powmod(2, n, q), q);
    if ((sign > 0 ? (r + 1) % q : (r + q - 1) % q) == 0) return true;
  }
  return false;
}

// The listed terms of one form: two of every three hit terms (so that some
// factors are found by the GPU side but must not be reported), two corner
// terms that fix the scanned ranges to exactly the search box, and random
// terms that may or may not have factors in the range.
term_set listed_terms(const std::vector<hit>& hits, uint32_t seed) {
  term_set listed;
  for (size_t i = 0; i < hits.size(); ++i)
    if (i % 3 != 2) listed.insert({hits[i].k, hits[i].n});
  listed.insert({1, n_lo});
  listed.insert({k_top, n_end - 1});
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    uint64_t k = (rng() % (k_top + 1)) | 1;
    uint32_t n = n_lo + static_cast<uint32_t>(rng() % (n_end - n_lo));
    listed.insert({k, n});
  }
  return listed;
}

// ABCD: one block per k, n increasing, a comment after some headers, blank
// lines between some blocks; line ends as given.
std::string abcd_text(const term_set& terms, int sign, const std::string& eol = "\n") {
  std::map<uint64_t, std::vector<uint32_t>> blocks;
  for (const auto& [k, n] : terms) blocks[k].push_back(n);
  std::string out;
  size_t b = 0;
  for (const auto& [k, ns] : blocks) {
    out += "ABCD " + std::to_string(k) + "*2^$a" + (sign > 0 ? "+" : "-") + "1 [" +
           std::to_string(ns[0]) + "]";
    if (b % 5 == 0) out += " Sieved to 1000000000";
    out += eol;
    for (size_t i = 1; i < ns.size(); ++i) out += std::to_string(ns[i] - ns[i - 1]) + eol;
    if (b % 7 == 3) out += eol;
    ++b;
  }
  return out;
}

// NewPGen: the header with the sign value, then one "k n" pair per line,
// sorted by n as NewPGen writes them.
std::string newpgen_text(const term_set& terms, const std::string& sign_value,
                         const std::string& eol = "\n") {
  std::vector<term> by_n(terms.begin(), terms.end());
  std::stable_sort(by_n.begin(), by_n.end(),
                   [](const term& a, const term& b) { return a.second < b.second; });
  std::string out = "1000000000:P:1:2:" + sign_value + eol;
  for (const auto& [k, n] : by_n) out += std::to_string(k) + " " + std::to_string(n) + eol;
  return out;
}

run_result run(const temp_dir& dir, const std::vector<std::string>& args, double timeout = 120) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = timeout;
  return run_program(KV_PROGRAM, args, o);
}

std::vector<std::string> search_args(const std::string& file) {
  return {"-p", std::to_string(p_lo), "-P", std::to_string(p_hi), "-i", file, "-c", "0"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The "Found %u factor%s" line's count; -1 when missing.
long found_count(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\nFound ([0-9]+) factors?\n"))) return -1;
  return std::stol(m[1]);
}

// A complete run whose factors file and echo hold exactly `expected`, once each.
void expect_factors(const run_result& r, const temp_dir& dir, const std::set<std::string>& expected,
                    const std::string& what) {
  ASSERT_EQ(r.shell_status(), 0) << what << "\n" << r.err;
  EXPECT_NE(r.err.find("Sieve complete: "), std::string::npos) << what << "\n" << r.err;
  std::string file = dir.read("kvfactors.txt");
  std::vector<std::string> lines = factor_line_list(file);
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), got.size()) << what << ": a factor line is repeated";
  EXPECT_EQ(got, expected) << what;
  EXPECT_EQ(found_count(r.out), static_cast<long>(expected.size())) << what;
  EXPECT_EQ(factor_lines_in(r.out), expected) << what << ": echo on standard output";
}

struct form_case {
  int sign;
  std::vector<hit> hits;
  term_set listed;
  std::set<std::string> expected; // brute force over the search box
};

// The hits, listed terms and brute-force lines of both forms, made once.
const std::vector<form_case>& forms() {
  static const std::vector<form_case> cases = [] {
    std::vector<form_case> c(2);
    c[0].sign = +1;
    c[1].sign = -1;
    all_hits(&c[0].hits, &c[1].hits);
    for (form_case& f : c) {
      f.listed = listed_terms(f.hits, f.sign > 0 ? 1 : 2);
      factor_query q = ref_query(p_lo, p_hi, 1, k_top, n_lo, n_end, f.sign);
      q.candidates = &f.listed;
      f.expected = brute_force_factor_lines(q);
    }
    return c;
  }();
  return cases;
}

// The reference itself: enough factors, some of them of numbers with a small
// factor (which a run without an input file would drop), and some hits not
// listed (which the GPU flags but the filter must drop).
TEST(InputE2E, ReferenceCoversTheFilter) {
  for (const form_case& f : forms()) {
    SCOPED_TRACE(f.sign > 0 ? "Proth" : "Riesel");
    EXPECT_GE(f.hits.size(), 30u);
    EXPECT_GE(f.expected.size(), 15u);
    size_t small = 0, unlisted = 0;
    for (const hit& h : f.hits) {
      bool listed = f.listed.count({h.k, h.n}) > 0;
      if (listed && has_small_factor(h.k, h.n, f.sign)) ++small;
      if (!listed) ++unlisted;
    }
    EXPECT_GE(small, 5u) << "listed hits whose number has a factor below 2^15";
    EXPECT_GE(unlisted, 5u);
  }
}

TEST(InputE2E, AbcdFileReportsTheListedTermsFactors) {
  for (const form_case& f : forms()) {
    const char* form = f.sign > 0 ? "Proth" : "Riesel";
    SCOPED_TRACE(form);
    for (const char* eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
      temp_dir dir;
      dir.write("in.abcd", abcd_text(f.listed, f.sign, eol));
      // -R on a Proth file: the header's sign wins.
      run_result r = run(dir, search_args("in.abcd") + (f.sign > 0 ? std::vector<std::string>{"-R"}
                                                                    : std::vector<std::string>{}));
      EXPECT_NE(r.out.find("Scanning ABCD file...\n"), std::string::npos) << r.out.substr(0, 500);
      EXPECT_NE(r.out.find("Found K's from 1 to " + std::to_string(k_top) + ".\n"), std::string::npos);
      EXPECT_NE(r.out.find("Found N's from 64 to 84.\n"), std::string::npos);
      EXPECT_NE(r.out.find("Read " + std::to_string(f.listed.size()) +
                           " terms from ABCD format input file `in.abcd'\n"),
                std::string::npos);
      EXPECT_NE(r.out.find("korvane initialized: 1 <= k <= " + std::to_string(k_top) +
                           ", 64 <= n < 84\n"),
                std::string::npos);
      expect_factors(r, dir, f.expected, std::string("ABCD ") + form);
    }
  }
}

TEST(InputE2E, NewPGenFileReportsTheListedTermsFactors) {
  for (const form_case& f : forms()) {
    const char* form = f.sign > 0 ? "Proth" : "Riesel";
    SCOPED_TRACE(form);
    // Each sign in both of its spellings; CR LF for the second.
    const std::vector<std::string> values = f.sign > 0 ? std::vector<std::string>{"1", "257"}
                                                       : std::vector<std::string>{"-1", "255"};
    for (size_t v = 0; v < values.size(); ++v) {
      SCOPED_TRACE("header value " + values[v]);
      temp_dir dir;
      dir.write("in.npg", newpgen_text(f.listed, values[v], v == 0 ? "\n" : "\r\n"));
      run_result r = run(dir, search_args("in.npg"));
      EXPECT_EQ(r.out.find("Scanning ABCD"), std::string::npos);
      EXPECT_NE(r.out.find("Found K's from 1 to " + std::to_string(k_top) + ".\n"), std::string::npos);
      EXPECT_NE(r.out.find("Found N's from 64 to 84.\n"), std::string::npos);
      EXPECT_NE(r.out.find("Read " + std::to_string(f.listed.size()) +
                           " terms from NewPGen format input file `in.npg'\n"),
                std::string::npos);
      expect_factors(r, dir, f.expected, std::string("NewPGen ") + form);
    }
  }
}

// Ranges given on the command line narrow the file's: with all four no scan
// runs (the file is read as ABCD, the sign comes from -R); with only some the
// scan fills in the rest. Both formats of the same terms give the same lines.
TEST(InputE2E, CommandLineRangesNarrowTheFile) {
  const uint64_t k_given = uint64_t{1} << 25; // even: moved up to 2^25 + 1
  const uint32_t n0 = 65, n1 = 83; // 19 rows: nstep (20 for this kmax) is lowered to 19
  for (const form_case& f : forms()) {
    const char* form = f.sign > 0 ? "Proth" : "Riesel";
    SCOPED_TRACE(form);
    factor_query q = ref_query(p_lo, p_hi, 1, k_given, n0, n1, f.sign);
    q.candidates = &f.listed;
    std::set<std::string> expected = brute_force_factor_lines(q);
    EXPECT_FALSE(expected.empty());
    std::vector<std::string> riesel = f.sign < 0 ? std::vector<std::string>{"-R"}
                                                 : std::vector<std::string>{};
    {
      SCOPED_TRACE("ABCD, all four ranges: no scan");
      temp_dir dir;
      dir.write("in.abcd", abcd_text(f.listed, f.sign));
      run_result r = run(dir, search_args("in.abcd") + riesel +
                                  std::vector<std::string>{"-k", "1", "-K", std::to_string(k_given), "-n",
                                                           std::to_string(n0), "-N", std::to_string(n1)});
      EXPECT_EQ(r.out.find("Scanning"), std::string::npos);
      EXPECT_NE(r.out.find("Opening file in.abcd\nReading ABCD file.\n"), std::string::npos);
      // The ABCD count includes the terms outside the ranges.
      EXPECT_NE(r.out.find("Read " + std::to_string(f.listed.size()) + " terms from ABCD"),
                std::string::npos);
      EXPECT_NE(r.out.find("korvane initialized: 1 <= k <= " + std::to_string(k_given + 1) +
                           ", 65 <= n < 83\n"),
                std::string::npos);
      expect_factors(r, dir, expected, std::string("ABCD narrowed ") + form);
    }
    {
      SCOPED_TRACE("NewPGen, n ranges given: the scan finds the k range");
      temp_dir dir;
      dir.write("in.npg", newpgen_text(f.listed, f.sign > 0 ? "1" : "-1"));
      // -K narrows what the file gives; -k 0 is not allowed, so leave it out.
      run_result r = run(dir, search_args("in.npg") + std::vector<std::string>{
                                  "-K", std::to_string(k_given), "-n", std::to_string(n0), "-N",
                                  std::to_string(n1)});
      size_t in_range = 0;
      for (const auto& [k, n] : f.listed) in_range += k <= k_given + 1 && n >= n0 && n <= n1;
      EXPECT_NE(r.out.find("Read " + std::to_string(in_range) + " terms from NewPGen"),
                std::string::npos)
          << in_range;
      expect_factors(r, dir, expected, std::string("NewPGen narrowed ") + form);
    }
  }
}

// ---- failures ----------------------------------------------------------------

struct failure_case {
  const char* what;
  std::string content; // none: the file is not written
  std::vector<std::string> extra;
  int status;
  std::string err; // exact standard error after the start of the run
  std::string out_end;
};

// No sieve starts, no factors file is made, and the message is exact.
void expect_failure(const failure_case& c) {
  SCOPED_TRACE(c.what);
  temp_dir dir;
  if (!c.content.empty()) dir.write("in.txt", c.content);
  run_result r = run(dir, std::vector<std::string>{"-p", std::to_string(p_lo), "-P", std::to_string(p_hi),
                                                   "-i", "in.txt"} + c.extra);
  EXPECT_EQ(r.shell_status(), c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_GE(r.out.size(), c.out_end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.out_end.size())), c.out_end) << r.out;
  EXPECT_EQ(r.out.find("Sieve started"), std::string::npos);
  EXPECT_FALSE(dir.exists("kvfactors.txt"));
}

const std::vector<std::string> all_four = {"-k", "1", "-K", "99", "-n", "100", "-N", "200"};

// Fixed-n files as other sieves write them: NewPGen with one n ("...:P:1:2:1")
// or a Riesel ":M:" header (258 many n, 2 fixed n), and ABCD by k, one block
// per n ("ABCD $a*2^n+1 [k0]", then k deltas). The box, 2^40 <= p < 2^40 +
// 2*10^7, 1 <= k <= 2000000001 and n 5000 and 5001, has no step of nstep
// that fits: every n is tested on its own.
namespace fixed_n {
const uint64_t p0 = uint64_t{1} << 40, p1 = p0 + 20000000;
const uint64_t k_top = 2000000001;
const uint32_t n0 = 5000;

struct form {
  int sign;
  term_set listed;
  std::set<std::string> expected;
};

// Two of every three hits (odd k, p | k*2^n+sign), the corner terms and
// random ones, for n0 and n0 + 1; and the brute force over them.
const std::vector<form>& fixed_forms() {
  static const std::vector<form> cases = [] {
    std::vector<form> c = {{+1, {}, {}}, {-1, {}, {}}};
    std::mt19937_64 rng(5);
    size_t i = 0;
    for (uint64_t p : reference_primes(p0, p1)) {
      uint64_t r = ref_powmod((p + 1) / 2, n0, p);
      for (uint32_t n = n0; n < n0 + 2; ++n, r = (r & 1) ? (r >> 1) + (p >> 1) + 1 : r >> 1)
        for (form& f : c) {
          const uint64_t k = f.sign > 0 ? p - r : r;
          if ((k & 1) && k <= k_top && i++ % 3 != 2) f.listed.insert({k, n});
        }
    }
    for (form& f : c) {
      f.listed.insert({1, n0});
      f.listed.insert({k_top, n0 + 1});
      for (int j = 0; j < 2000; ++j) f.listed.insert({(rng() % k_top) | 1, n0 + static_cast<uint32_t>(rng() % 2)});
      factor_query q = ref_query(p0, p1, 1, k_top, n0, n0 + 2, f.sign);
      q.candidates = &f.listed;
      f.expected = brute_force_factor_lines(q);
    }
    return c;
  }();
  return cases;
}

term_set at_n(const term_set& terms, uint32_t n) {
  term_set out;
  for (const term& t : terms)
    if (t.second == n) out.insert(t);
  return out;
}

std::set<std::string> lines_at_n(const std::set<std::string>& lines, uint32_t n) {
  std::set<std::string> out;
  const std::string tag = "*2^" + std::to_string(n);
  for (const std::string& l : lines)
    if (l.find(tag) != std::string::npos) out.insert(l);
  return out;
}

// ABCD by k: per n the header with the least k, then the k deltas.
std::string abcd_by_k(const term_set& terms, int sign, const std::string& eol) {
  std::map<uint32_t, std::vector<uint64_t>> blocks;
  for (const auto& [k, n] : terms) blocks[n].push_back(k);
  std::string out;
  for (const auto& [n, ks] : blocks) {
    out += "ABCD $a*2^" + std::to_string(n) + (sign > 0 ? "+1" : "-1") + " [" + std::to_string(ks[0]) + "]" +
           " fixed n" + eol;
    for (size_t i = 1; i < ks.size(); ++i) out += std::to_string(ks[i] - ks[i - 1]) + eol;
  }
  return out;
}

std::vector<std::string> args(const std::string& file) {
  return {"-p", std::to_string(p0), "-P", std::to_string(p1), "-i", file, "-c", "0"};
}
} // namespace fixed_n

TEST(InputE2E, FixedNFilesOfOtherSieves) {
  using namespace fixed_n;
  const std::string short_line = "Short n range: nstep changed to 1, each n tested (d_check_short_ns)\n";
  for (const form& f : fixed_forms()) {
    EXPECT_GE(f.expected.size(), 40u) << "the reference holds few factors";
    EXPECT_GE(lines_at_n(f.expected, n0).size(), 15u);
  }
  struct file_case {
    const char* what;
    const form& f;
    std::string name, text;
    size_t terms;
    bool one_n; // only n0
    const char* format;
  };
  const form& proth = fixed_forms()[0];
  const form& riesel = fixed_forms()[1];
  const term_set proth_one = at_n(proth.listed, n0), riesel_one = at_n(riesel.listed, n0);
  std::string m258 = newpgen_text(riesel.listed, "x");
  m258.replace(0, m258.find('\n'), "1000003:M:1:2:258");
  std::string m2 = newpgen_text(riesel_one, "x");
  m2.replace(0, m2.find('\n'), "1000003:M:1:2:2");
  std::string p1 = newpgen_text(proth_one, "x");
  p1.replace(0, p1.find('\n'), "1000003:P:1:2:1");
  const file_case cases[] = {
      {"NewPGen one n, header type 1, Proth", proth, "in.npg", p1, proth_one.size(), true, "NewPGen"},
      {"NewPGen :M: 2, one n, Riesel", riesel, "in.npg", m2, riesel_one.size(), true, "NewPGen"},
      {"NewPGen :M: 258, two n, Riesel", riesel, "in.npg", m258, riesel.listed.size(), false, "NewPGen"},
      {"ABCD by k, two n, Proth", proth, "in.abcd", abcd_by_k(proth.listed, +1, "\n"), proth.listed.size(), false,
       "ABCD"},
      {"ABCD by k, two n, Riesel, CR LF", riesel, "in.abcd", abcd_by_k(riesel.listed, -1, "\r\n"),
       riesel.listed.size(), false, "ABCD"},
      {"ABCD by k, one n, Riesel", riesel, "in.abcd", abcd_by_k(riesel_one, -1, "\n"), riesel_one.size(), true,
       "ABCD"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write(c.name, c.text);
    // The header decides the form: -R on a Proth file changes nothing.
    run_result r = run(dir, args(c.name) + (c.f.sign > 0 ? std::vector<std::string>{"-R"} : std::vector<std::string>{}));
    EXPECT_NE(r.out.find("Found N's from 5000 to " + std::string(c.one_n ? "5001" : "5002") + ".\n"), std::string::npos)
        << r.out.substr(0, 600);
    EXPECT_NE(r.out.find("Read " + std::to_string(c.terms) + " terms from " + c.format + " format input file `" +
                         c.name + "'\n"),
              std::string::npos)
        << r.out.substr(0, 600);
    EXPECT_NE(r.out.find(short_line), std::string::npos) << r.out.substr(0, 600);
    // ... but says so.
    const std::string ignored = "Input file " + c.name + " sets the form k*2^n+1: -R is ignored\n";
    EXPECT_EQ(r.err.find(ignored) != std::string::npos, c.f.sign > 0) << r.err.substr(0, 600);
    expect_factors(r, dir, c.one_n ? lines_at_n(c.f.expected, n0) : c.f.expected, c.what);
  }
}

// A line in the middle of a file that is no term or header ends the data,
// and what came before counts (the documented reading): the run says so on
// standard error, with the line, its text and the number of terms read, and
// sieves those terms. White space after the data ends nothing.
TEST(InputE2E, DataThatEndsEarlyIsSaid) {
  const struct {
    const char* what;
    std::string name, text;
    std::string warning; // "" for none
    std::string read;    // the reader's count line
  } cases[] = {
      {"ABCD by n", "b.txt", "ABCD 3*2^$a+1 [64]\n1\nx\n5\nABCD 5*2^$a+1 [64]\n1\n",
       "Input file b.txt: line 3 ('x') ends the data; 2 terms read, the rest of the file ignored\n",
       "Read 2 terms from ABCD format input file `b.txt'\n"},
      {"ABCD by n, CR LF and a blank line before a cut header", "c.txt",
       "ABCD 3*2^$a+1 [64]\r\n1\r\n\r\nABCD 5*2^$a\r\n1\r\n",
       "Input file c.txt: line 4 ('ABCD 5*2^$a') ends the data; 2 terms read, the rest of the file ignored\n",
       "Read 2 terms from ABCD format input file `c.txt'\n"},
      {"ABCD by n, a long line", "d.txt",
       "ABCD 3*2^$a+1 [64]\n2\n" + std::string(60, 'y') + "\n",
       "Input file d.txt: line 3 ('" + std::string(40, 'y') +
           "...') ends the data; 2 terms read, the rest of the file ignored\n",
       "Read 2 terms from ABCD format input file `d.txt'\n"},
      {"ABCD by n, white space after the data", "e.txt", "ABCD 3*2^$a+1 [64]\n2\n  \n\t\n\n", "",
       "Read 2 terms from ABCD format input file `e.txt'\n"},
      {"ABCD by k", "k.txt", "ABCD $a*2^64+1 [3]\n2\n# note\nABCD $a*2^65+1 [3]\n",
       "Input file k.txt: line 3 ('# note') ends the data; 2 terms read, the rest of the file ignored\n",
       "Read 2 terms from ABCD format input file `k.txt'\n"},
      {"NewPGen", "n.txt", "1000:P:1:2:1\n3 64\n5 65\n7 x\n9 66\n",
       "Input file n.txt: line 4 ('7 x') ends the data; 2 terms read, the rest of the file ignored\n",
       "Read 2 terms from NewPGen format input file `n.txt'\n"},
      {"NewPGen, one term", "o.txt", "1000:P:1:2:1\n3 64\n\n--\n",
       "Input file o.txt: line 4 ('--') ends the data; 1 term read, the rest of the file ignored\n",
       "Read 1 terms from NewPGen format input file `o.txt'\n"},
      {"NewPGen, white space after the data", "q.txt", "1000:P:1:2:1\n3 64\n5 65\n \n", "",
       "Read 2 terms from NewPGen format input file `q.txt'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    dir.write(c.name, c.text);
    run_result r = run(dir, {"-p", "1e12", "-P", "1000001e6", "-i", c.name, "-q"});
    EXPECT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_NE(r.out.find(c.read), std::string::npos) << r.out;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("ends the data"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("ends the data"), r.err.find(c.warning) + c.warning.find("ends the data"))
          << "said once:\n" << r.err;
      EXPECT_EQ(r.err.rfind("ends the data"), r.err.find("ends the data")) << "said once:\n" << r.err;
    }
  }
}

TEST(InputE2E, FileThatCannotBeOpened) {
  expect_failure({"scan", "", {}, open_failed, "in.txt: No such file or directory\n", "\n"});
  expect_failure({"ABCD reader without scan", "", all_four, open_failed,
                  "in.txt: No such file or directory\n", "Opening file in.txt\n"});
}

TEST(InputE2E, InvalidFiles) {
  const std::string header = "Invalid header in input file `in.txt'\n";
  const failure_case cases[] = {
      {"white space before ABCD", " ABCD 5*2^$a+1 [100]\n", {}, invalid_file, header, ""},
      {"ABCD header cut", "ABCD 5*2^$a+1 [", {}, invalid_file, header, ""},
      {"NewPGen sign value 2", "1000:P:1:2:2\n3 100\n", {}, invalid_file, header, ""},
      {"text", "hello world\n", {}, invalid_file, header, ""},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), {}, invalid_file, header, ""},
      {"NewPGen file read as ABCD", "1000:P:1:2:1\n3 100\n", all_four, invalid_file, header,
       "Opening file in.txt\n"},
      {"NewPGen without a pair", "1000:P:1:2:1\n", {}, invalid_file,
       "Invalid line 2 in input file `in.txt'\n", ""},
      {"NewPGen first pair unreadable", "1000:P:1:2:1\n3 y\n", {}, invalid_file,
       "Invalid line 2 in input file `in.txt'\n", ""},
      {"NewPGen even k", "1000:P:1:2:1\n3 100\n5 101\n8 102\n9 103\n", {}, invalid_file,
       "Invalid line 4 in input file `in.txt'\n", "Found N's from 100 to 104.\nnstart=100, nstep=42\n"},
      {"NewPGen k off the class of -M 4 -s 3", "1000:P:1:2:-1\n3 100\n7 101\n9 102\n",
       {"-M", "4", "-s", "3"}, invalid_file, "Invalid line 4 in input file `in.txt'\n", ""},
  };
  for (const auto& c : cases) expect_failure(c);
}

// A pseudo terminal gives its data and then a read error once the test closes
// its master side: the scan and the ABCD reader report the error. (The
// NewPGen reader's error needs a file that can be read twice, which a
// terminal is not; the unit tests call that reader directly.)
TEST(InputE2E, ReadErrors) {
  struct row {
    const char* what;
    std::vector<std::string> extra;
    std::string err, out_end;
  };
  const row rows[] = {
      {"scan", {}, "Error reading input file `%s'\n", "Scanning ABCD file...\n"},
      {"ABCD reader", all_four, "", "Reading ABCD file.\n\nError reading input file `%s'\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo terminals";
    std::string name = ptsname(master);
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    const std::string content = "ABCD 5*2^$a+1 [100]\n2\n4\n";
    ASSERT_EQ(write(master, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Hang up once the program has taken the data (or after 10 s): first the
    // data must have reached the terminal's input queue, then leave it.
    std::thread hang_up([&] {
      int waiting = 0;
      for (int i = 0; i < 400 && waiting == 0; ++i) {
        if (ioctl(slave, TIOCINQ, &waiting) != 0) break;
        if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int i = 0; i < 2000 && waiting > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ioctl(slave, TIOCINQ, &waiting) != 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      close(master);
      close(slave);
    });
    temp_dir dir;
    run_result r = run(dir, std::vector<std::string>{"-p", std::to_string(p_lo), "-P", std::to_string(p_hi),
                                                     "-i", name} + w.extra, 60);
    hang_up.join();
    auto fill = [&](std::string s) {
      size_t at = s.find("%s");
      if (at != std::string::npos) s.replace(at, 2, name);
      return s;
    };
    EXPECT_EQ(r.shell_status(), invalid_file) << r.err;
    EXPECT_EQ(r.err, fill(w.err));
    std::string out_end = fill(w.out_end);
    EXPECT_GE(r.out.size(), out_end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), out_end.size())), out_end) << r.out;
    EXPECT_FALSE(dir.exists("kvfactors.txt"));
  }
}

// ---- damaged files -----------------------------------------------------------

// Every outcome a damaged file may have: a run (of the terms that are left),
// an invalid file, or parameters that the search cannot use. Never a signal.
void expect_sane_end(const run_result& r, const std::string& what) {
  EXPECT_EQ(r.term_signal, 0) << what << "\n" << r.err;
  EXPECT_FALSE(r.timed_out) << what;
  int s = r.shell_status();
  EXPECT_TRUE(s == 0 || s == invalid_file || s == bad_params) << what << ": status " << s << "\n" << r.err;
  if (s == invalid_file) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex("Invalid (header|line [0-9]+) in input file `in.txt'\n$")))
        << what << "\n" << r.err;
  }
}

// Prefixes of a small ABCD and a small NewPGen file at every length, then
// runs of random bytes and of random bytes after a valid header.
TEST(InputE2E, CutAndBinaryFilesNeverCrash) {
  const std::string files[] = {
      "ABCD 35*2^$a+1 [100] comment\r\n2\r\n14\r\n\r\nABCD 1025*2^$a+1 [99]\n1\n1\n\n"
      "ABCD 4097*2^$a-1 [120]\n",
      "1000000:P:1:2:257\n35 100\n1025 101\n4097 121\r\n77 99\n",
  };
  const std::vector<std::string> range = {"-p", std::to_string(p_lo), "-P", std::to_string(p_lo + 100000),
                                          "-c", "0", "-q"};
  for (const std::string& full : files) {
    for (size_t len = 0; len <= full.size(); ++len) {
      temp_dir dir;
      dir.write("in.txt", full.substr(0, len));
      run_result r = run(dir, range + std::vector<std::string>{"-i", "in.txt"}, 60);
      expect_sane_end(r, "prefix of " + std::to_string(len) + " bytes of " + full.substr(0, 12));
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    std::string junk(1 + rng() % 300, '\0');
    // Digits often, but in runs of at most three: the numbers stay small, and
    // so do the ranges and the rows the program allocates for them.
    int run_length = 0;
    for (char& c : junk) {
      c = static_cast<char>(rng() % 4 ? rng() % 256 : "0123456789 \n\r"[rng() % 13]);
      run_length = (c >= '0' && c <= '9') ? run_length + 1 : 0;
      if (run_length > 3) c = ' ', run_length = 0;
    }
    std::string content = i % 3 == 0 ? junk : (i % 3 == 1 ? "ABCD 35*2^$a+1 [100]\n" : "1:P:1:2:1\n35 100\n") + junk;
    temp_dir dir;
    dir.write("in.txt", content);
    run_result r = run(dir, range + std::vector<std::string>{"-i", "in.txt"}, 60);
    expect_sane_end(r, "random file " + std::to_string(i));
  }
}

// Exponents near 2^32 from the file, with the default pmin 3 (where the
// computed nmin would be 0 and the row count nmax - nmin + 1 would wrap to 0
// in 32 bits): the kernels' bound on pmin refuses the run before the file is
// scanned or any row allocated. (The reader's guard against rows that do not
// exist stays: input_files_test.)
TEST(InputE2E, ExponentsAtTheTopOfTheRange) {
  temp_dir dir;
  dir.write("in.txt", "ABCD 1*2^$a+1 [0]\nABCD 2*2^$a+1 [4294967294]\n");
  run_result r = run(dir, {"-i", "in.txt", "-q"}, 60);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(r.shell_status(), bad_params) << r.err;
  EXPECT_NE(r.err.find("Error: PMin is too small, <= 2^32!\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Scanning"), std::string::npos) << r.out;
}

// ---- a large file -------------------------------------------------------------

// A generated ABCD file of about 20 MB with CR LF line ends (250,000 blocks
// of 40 terms), scanned and read whole: every block and term is counted and
// the ranges come out right across the reader's block boundaries.
TEST(InputE2E, LargeAbcdFile) {
  temp_dir dir;
  const uint64_t blocks = 250000;
  {
    std::string text;
    text.reserve(size_t{24} << 20);
    for (uint64_t b = 0; b < blocks; ++b) {
      text += "ABCD " + std::to_string(2 * b + 1) + "*2^$a-1 [1000]\r\n";
      for (int d = 1; d < 40; ++d) text += d % 2 ? "2\r\n" : "4\r\n";
    }
    dir.write("big.abcd", text);
  }
  // k up to 499999: pmin 2^44 leaves nstep 26 and a 118-row n range.
  const uint64_t p0 = uint64_t{1} << 44;
  run_result r = run(dir, {"-p", std::to_string(p0), "-P", std::to_string(p0 + 1000), "-i", "big.abcd", "-q"});
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.out.find("Found K's from 1 to 499999.\nFound N's from 1000 to 1117.\n"), std::string::npos);
  EXPECT_NE(r.out.find("Read " + std::to_string(blocks * 40) + " terms from ABCD format"), std::string::npos);
  EXPECT_NE(r.out.find("korvane initialized: 1 <= k <= 499999, 1000 <= n < 1117\n"), std::string::npos);
}

} // namespace
