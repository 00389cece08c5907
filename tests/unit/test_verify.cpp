// korvane-verify's parts: the line form (a table of texts with the kind and
// fault each must give), the checks of a parsed line against known factors
// and known composites, its arithmetic against the 128-bit reference of the
// tests, and the streaming reader over block boundaries and huge lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "verify/factor_line.h"
#include "verify/verify_arith.h"
#include "verify/verify_files.h"

namespace {

struct form_case {
  std::string text;
  line_kind kind;
  line_fault fault;
  uint64_t p = 0, k = 0;
  uint32_t n = 0;
  int sign = 0;
};

TEST(VerifyLineForm, TableOfTexts) {
  using K = line_kind;
  using F = line_fault;
  const std::string good = "1000019585107 | 9533*2^869+1";
  const std::vector<form_case> cases = {
      {good, K::factor, F::none, 1000019585107, 9533, 869, +1},
      {"3 | 1*2^1+1", K::factor, F::none, 3, 1, 1, +1},
      {"2305843009213693951 | 1*2^61-1", K::factor, F::none, 2305843009213693951, 1, 61, -1},
      // Widest numbers of each field still parse; bounds are the checks' job.
      {"18446744073709551615 | 18446744073709551615*2^4294967295-1", K::factor, F::none, UINT64_MAX, UINT64_MAX,
       UINT32_MAX, -1},
      {"no factors", K::no_factors, F::none},
      {"", K::bad, F::empty},
      // Cut anywhere: the text ends where the form goes on.
      {"1000019585107 | 9533*2^869+", K::bad, F::cut},
      {"1000019585107 | 9533*2^869", K::bad, F::cut},
      {"1000019585107 | 9533*2^", K::bad, F::cut},
      {"1000019585107 | 9533*", K::bad, F::cut},
      {"1000019585107 | ", K::bad, F::cut},
      {"1000019585107 |", K::bad, F::cut},
      {"1000019585107", K::bad, F::cut},
      {"no fact", K::bad, F::cut},
      // Stray text: anything the format string would not write.
      {good + " ", K::bad, F::stray_after},
      {good + "\r", K::bad, F::cr_line_end},
      {"no factors\r", K::bad, F::cr_line_end},
      {good + "\r\r", K::bad, F::stray_after},
      {good + "1", K::bad, F::stray_after},
      {good + std::string(1, '\0'), K::bad, F::stray_after},
      {"no factors ", K::bad, F::stray},
      {"No factors", K::bad, F::stray},
      {"Found 38 factors", K::bad, F::stray},
      {" " + good, K::bad, F::stray},
      {"+1000019585107 | 9533*2^869+1", K::bad, F::stray},
      {"1000019585107  | 9533*2^869+1", K::bad, F::stray},
      {"1000019585107|9533*2^869+1", K::bad, F::stray},
      {"1000019585107 | 9533*2^869+2", K::bad, F::stray},
      {"1000019585107 | 9533*2^869*1", K::bad, F::stray},
      {"1000019585107 | 9533*3^869+1", K::bad, F::stray},
      {"1000019585107 | -9533*2^869+1", K::bad, F::stray},
      {"18446744073709551616 | 1*2^1+1", K::bad, F::stray},
      {"1000019585107 | 9533*2^4294967296+1", K::bad, F::stray},
      {"01000019585107 | 9533*2^869+1", K::bad, F::leading_zero},
      {"1000019585107 | 09533*2^869+1", K::bad, F::leading_zero},
      {"1000019585107 | 9533*2^0869+1", K::bad, F::leading_zero},
  };
  for (const form_case& c : cases) {
    factor_line f;
    line_fault fault = line_fault::none;
    line_kind kind = parse_factor_line(c.text.data(), c.text.size(), &f, &fault);
    EXPECT_EQ(kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(fault, c.fault) << "'" << c.text << "'";
    if (c.kind == K::factor && kind == K::factor) {
      EXPECT_EQ(f.p, c.p) << c.text;
      EXPECT_EQ(f.k, c.k) << c.text;
      EXPECT_EQ(f.n, c.n) << c.text;
      EXPECT_EQ(f.sign, c.sign) << c.text;
      EXPECT_EQ(factor_line_text(f), c.text);
    }
  }
}

struct check_case {
  const char* text;
  line_fault fault;
  p_window window = p_window{};
};

TEST(VerifyChecks, KnownFactorsAndPlantedFaults) {
  using F = line_fault;
  // 59649589127497217 divides F7 = 2^128+1 (Morrison and Brillhart); M61 =
  // 2^61-1 is prime; 3215031751 = 151*751*28351 and 3825123056546413051 are
  // strong pseudoprimes to the bases 2, 3, 5, 7 (and up to 23 for the second),
  // each dividing (p-1)/2*2^1+1 = p; 4611686014132420609 = (2^31-1)^2;
  // 4611686018427387847 = 2^62-57 is the largest prime below 2^62.
  const uint64_t f7 = 59649589127497217;
  const std::vector<check_case> cases = {
      {"59649589127497217 | 1*2^128+1", F::none},
      {"2305843009213693951 | 1*2^61-1", F::none},
      {"3 | 1*2^1+1", F::none},
      {"3 | 1*2^2147483647+1", F::none},
      {"7 | 1*2^3-1", F::none},
      {"5 | 1*2^2+1", F::none},
      {"59649589127497217 | 1*2^128-1", F::wrong_sign},
      {"2305843009213693951 | 1*2^61+1", F::wrong_sign},
      {"59649589127497217 | 1*2^129+1", F::not_divisor},
      {"59649589127497217 | 3*2^128+1", F::not_divisor},
      {"2305843009213693951 | 1*2^62-1", F::not_divisor},
      // k + 2p has the same residue but is not what the program writes.
      {"59649589127497217 | 119299178254994435*2^128+1", F::k_bounds},
      {"5 | 2*2^1+1", F::k_bounds},
      {"5 | 0*2^1+1", F::k_bounds},
      {"33 | 1*2^5+1", F::composite},
      {"3215031751 | 1607515875*2^1+1", F::composite},
      {"3825123056546413051 | 1912561528273206525*2^1+1", F::composite},
      {"4611686014132420609 | 1*2^1+1", F::composite},
      {"1000000016000000063 | 1*2^1+1", F::composite}, // 1000000007 * 1000000009
      {"1 | 1*2^1+1", F::p_bounds},
      {"4611686018427387904 | 1*2^1+1", F::p_bounds},
      {"4611686018427387847 | 1*2^1+1", F::not_divisor},
      {"3 | 1*2^0+1", F::n_bounds},
      {"3 | 1*2^2147483648+1", F::n_bounds},
      {"59649589127497217 | 1*2^128+1", F::p_window, p_window{0, f7}},
      {"59649589127497217 | 1*2^128+1", F::p_window, p_window{f7 + 1, UINT64_MAX}},
      {"59649589127497217 | 1*2^128+1", F::none, p_window{f7, f7 + 1}},
  };
  for (const check_case& c : cases) {
    factor_line f;
    line_fault fault = line_fault::none;
    ASSERT_EQ(parse_factor_line(c.text, strlen(c.text), &f, &fault), line_kind::factor) << c.text;
    const line_fault got = check_factor(f, c.window);
    EXPECT_EQ(got, c.fault) << c.text << ": " << fault_text(got, f, c.window);
  }
  factor_line f{f7, 1, 128, -1};
  EXPECT_EQ(fault_text(F::wrong_sign, f, p_window{}), "wrong sign: p divides 1*2^128+1, not 1*2^128-1");
}

// The verifier's primality and k*2^n mod p against the tests' 128-bit
// reference, over edge values and a seeded random batch at every size.
TEST(VerifyArith, AgreesWithReference) {
  for (uint64_t m = 0; m < 20000; ++m) ASSERT_EQ(verify_is_prime(m), ref_is_prime(m)) << m;
  const uint64_t edges[] = {4611686018427387847, 4611686018427387903, 4611686014132420609, 2305843009213693951,
                            3215031751, 3825123056546413051, 1000000000039, 4294967291, 4294967297, 59649589127497217};
  for (uint64_t m : edges) EXPECT_EQ(verify_is_prime(m), ref_is_prime(m)) << m;
  const uint64_t seed = 20261224;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const int bits = 2 + i % 61; // 2 .. 62
    uint64_t m = (rng() >> (64 - bits)) | 1 | (uint64_t{1} << (bits - 1));
    if (m < 3) m = 3;
    ASSERT_EQ(verify_is_prime(m), ref_is_prime(m)) << m << " seed " << seed;
    const uint64_t k = rng();
    const uint32_t n = static_cast<uint32_t>(rng());
    const verify_modulus v = verify_modulus_of(m);
    ASSERT_EQ(verify_k_times_2_pow(k, n, v), ref_mulmod(k % m, ref_powmod(2, n, m), m))
        << "m=" << m << " k=" << k << " n=" << n << " seed " << seed;
  }
}

// verify_file over a file written to disk, its report captured.
struct verified {
  int rc;
  verify_totals totals;
  std::string report;
};

verified verify_path(const std::string& path, verify_settings settings = {}) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&buffer, &size);
  verified v{};
  v.rc = verify_file(path.c_str(), settings, &v.totals, report);
  fclose(report);
  v.report.assign(buffer, size);
  free(buffer);
  return v;
}

// Lines that straddle the reader's 1 MiB blocks, a line of 3 MiB, and a last
// line without a line feed: every good line is still read whole, each bad
// one reported once with its number.
TEST(VerifyReader, BlockBoundariesAndHugeLines) {
  temp_dir dir;
  const std::string good = "59649589127497217 | 1*2^128+1\n";
  std::string text;
  uint64_t lines = 0;
  while (text.size() < (size_t{1} << 20) - 10) text += good, ++lines; // the next line crosses 1 MiB
  text += good + good;
  lines += 2;
  text += std::string(3 << 20, 'x') + "\n"; // line lines+1
  const uint64_t huge_line = ++lines;
  text += good;
  ++lines;
  text += "59649589127497217 | 1*2^128+1"; // no line feed
  const uint64_t last_line = ++lines;
  dir.write("f.txt", text);
  verified v = verify_path(dir.file("f.txt"));
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.totals.lines, lines);
  EXPECT_EQ(v.totals.bad, 2u) << v.report;
  EXPECT_EQ(v.totals.factors, lines - 2);
  EXPECT_NE(v.report.find(":" + std::to_string(huge_line) + ": stray text: longer than any factor line: xxx"),
            std::string::npos)
      << v.report.substr(0, 1000);
  EXPECT_NE(v.report.find(":" + std::to_string(last_line) + ": line cut short: no line feed"), std::string::npos)
      << v.report.substr(0, 1000);
  EXPECT_LT(v.report.size(), 1000u) << "a huge line is shown in part only";
}

TEST(VerifyReader, EmptyFilesAndNoFactors) {
  temp_dir dir;
  dir.write("empty", "");
  dir.write("none", "no factors\n");
  dir.write("mixed", "59649589127497217 | 1*2^128+1\nno factors\n");
  verify_settings nonempty;
  nonempty.nonempty = true;
  EXPECT_EQ(verify_path(dir.file("empty")).totals.bad, 0u);
  verified e = verify_path(dir.file("empty"), nonempty);
  EXPECT_EQ(e.totals.bad, 1u);
  EXPECT_NE(e.report.find("empty file"), std::string::npos) << e.report;
  verified n = verify_path(dir.file("none"), nonempty);
  EXPECT_EQ(n.totals.bad, 0u) << n.report;
  EXPECT_EQ(n.totals.no_factors, 1u);
  verified m = verify_path(dir.file("mixed"));
  EXPECT_EQ(m.totals.bad, 1u);
  EXPECT_NE(m.report.find("mixed:2: \"no factors\" in a file with factor lines"), std::string::npos) << m.report;
}

} // namespace
