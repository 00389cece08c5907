// Factor confirmation and reporting: confirm_batch over flagged
// primes against a brute force (R(n) = -+2^-n mod p by 128-bit arithmetic for
// every n, the odd R(n) in [kmin, kmax] are the pairs, filtered by the modulus
// class, the n range and trial division by every odd prime below 2^15, or by
// the candidate rows), in both search forms; the computation-error line; the
// reporting filter; has_small_factor against trial division; the factor line,
// its count, and the UNSAVED path; the checkpoint line written and read back;
// the end of the search.
// Longer than most files: one test file per module, and every group here
// drives the one Confirm fixture (search state, factors stream, candidate
// rows) and the brute-force reference above it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/run_config.h"
#include "gpu/engine/appcu.h"
#include "search/confirm.h"
#include "base/helper_pool.h"
#include "search/cpu_arith.h"
#include "search/job_record.h"
#include "search/search_hooks.h"
#include "search/search_params.h"
#include "search/small_factor.h"
#include "search/worker_hooks.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/search_globals.h"

namespace {

constexpr uint64_t random_seed = 0x636f6e6669726d31ull;

// ---- references -------------------------------------------------------------------

uint64_t ref_residue(uint64_t p, uint32_t n, int sign) {
  const uint64_t r = ref_powmod((p + 1) / 2, n, p);
  return sign > 0 ? p - r : r;
}

const std::vector<uint32_t>& odd_primes_below_2_15() {
  static const std::vector<uint32_t> qs = [] {
    std::vector<uint32_t> v;
    for (uint64_t q : reference_primes(3, 1u << 15)) v.push_back(static_cast<uint32_t>(q));
    return v;
  }();
  return qs;
}

uint64_t pow2_mod_small(uint32_t n, uint64_t q) { // q < 2^32
  uint64_t r = 1 % q, b = 2 % q;
  for (; n; n >>= 1, b = b * b % q)
    if (n & 1) r = r * b % q;
  return r;
}

std::string line_of(uint64_t p, uint64_t k, uint32_t n, int sign) { return ref_factor_line(p, k, n, sign) + "\n"; }

// ---- the search state ------------------------------------------------------------------

struct confirm_case {
  const char* what;
  uint64_t kmin, kmax; // as moved onto the class
  uint32_t nmin, nmax;
  int sign;
  uint64_t pmin;
  uint32_t nstep, setup_nstep;
  uint32_t kernel_nstep; // the subsection grid
  uint32_t modulus = 2, modshift = 1;
};

std::vector<gpu_worker> worker_records(2);

class Confirm : public testing::Test {
protected:
  void SetUp() override {
    reset_search_globals();
    g_config.nthreads = 1;
    build_trial_primes();
    worker_states_create(1);
    g_gpu_workers = worker_records.data();
  }
  void TearDown() override {
    if (g_products.factors_stream) fclose(g_products.factors_stream);
    g_products.factors_stream = nullptr;
    free_rows();
    free(g_products.trial_primes);
    g_products.trial_primes = nullptr;
    g_products.trial_count = 0;
    worker_states_free();
    g_gpu_workers = nullptr; // worker_records, not the engine's allocation
  }
  static void free_rows() {
    if (!g_products.candidate_rows) return;
    for (uint32_t r = 0; r < g_products.row_count; ++r) free(g_products.candidate_rows[r]);
    free(g_products.candidate_rows);
    g_products.candidate_rows = nullptr;
    g_products.row_count = 0;
  }

  // The parameters, a fresh factors file, and worker 0's table and start values.
  void configure(const confirm_case& c) {
    g_config.pmin = c.pmin;
    g_search.kmin = c.kmin;
    g_search.kmax = c.kmax;
    g_search.nmin = c.nmin;
    g_search.nmax = c.nmax;
    g_search.sign = c.sign;
    g_search.modulus = c.modulus;
    g_search.modshift = c.modshift;
    g_search.kmin_div = c.kmin / c.modulus;
    g_search.kmax_div = c.kmax / c.modulus;
    g_search.nstep = c.nstep;
    g_search.setup_nstep = c.setup_nstep;
    g_search.echo_factors = false;
    g_products.factor_count = 0;
    ref_cache.clear();
    open_factors();
    gpu_worker& w = worker_records[0];
    w.kernel_nstep = c.kernel_nstep;
    w.n_subsection_cursor = gpu_build_subsections(c.nmin, c.nmax, c.kernel_nstep, w.n_subsection_start);
    worker_search_state& st = g_worker_states[0];
    for (int j = 0; j < 8; ++j) {
      const pow2_start_value v = pow2_start(w.n_subsection_start[j + 1]);
      st.subsection_r0[j] = v.r0;
      st.subsection_bbits[j] = v.bbits;
    }
  }
  void open_factors() {
    if (g_products.factors_stream) fclose(g_products.factors_stream);
    factors_name = dir.file("factors.txt");
    g_products.factors_stream = fopen(factors_name.c_str(), "w");
    ASSERT_NE(g_products.factors_stream, nullptr);
  }
  std::string factors_text() { return dir.read("factors.txt"); }

  // The flags, then a tail of set flags (as filling values past the primes
  // of a drained batch can have), which must never be read.
  static constexpr size_t flag_tail = 64;
  void set_flags(const std::vector<uint8_t>& flags) {
    worker_search_state& st = g_worker_states[0];
    free(st.flag_buffer);
    st.flag_buffer = static_cast<uint8_t*>(malloc(flags.size() + flag_tail));
    std::copy(flags.begin(), flags.end(), st.flag_buffer);
    memset(st.flag_buffer + flags.size(), 0xFF, flag_tail);
  }

  // One prime by brute force: the subsections with a candidate (k in range,
  // the walk's m, reported or not), and the factor lines in confirm order.
  struct ref_prime {
    uint8_t candidates = 0;
    std::vector<std::string> lines;
    std::vector<uint32_t> line_subsection;
  };
  ref_prime reference(uint64_t p) const {
    const search_params& s = g_search;
    const gpu_worker& w = worker_records[0];
    const uint32_t c = w.n_subsection_cursor;
    // Subsection 0's walk ends at the first multiple of nstep past nmax.
    const uint32_t a0 = w.n_subsection_start[1];
    const uint32_t limit = a0 + (s.nmax - a0 + s.nstep - 1) / s.nstep * s.nstep;
    std::vector<std::string> by_sub[8];
    ref_prime out;
    uint64_t r = ref_residue(p, s.nmin, s.sign);
    const uint64_t half = (p + 1) / 2;
    for (uint32_t n = s.nmin; n < std::max(limit, s.nmin + 1); ++n, r = ref_mulmod(r, half, p)) {
      if (!((r & 1) && r >= s.kmin && r <= s.kmax)) continue;
      uint32_t j = 0;
      while (j < c && n < w.n_subsection_start[j + 1]) ++j;
      out.candidates |= static_cast<uint8_t>(1u << j);
      const uint64_t k = r;
      if (k % s.modulus != s.modshift || n >= s.nmax) continue;
      bool keep;
      if (g_products.candidate_rows) {
        const uint64_t i = k / s.modulus - s.kmin_div;
        keep = g_products.candidate_rows[n - s.nmin][i >> 3] >> (i & 7) & 1;
      } else {
        keep = !ref_has_small_factor(k, n, s.sign);
      }
      if (keep) by_sub[j].push_back(line_of(p, k, n, s.sign));
    }
    for (uint32_t j = 0; j <= c; ++j) {
      out.lines.insert(out.lines.end(), by_sub[j].begin(), by_sub[j].end());
      out.line_subsection.insert(out.line_subsection.end(), by_sub[j].size(), j);
    }
    return out;
  }

  // confirm_batch with the flags given (or the reference's); returns stderr.
  struct batch_result {
    std::string expected, got, err;
    uint32_t expected_errors = 0;
    size_t lines = 0;
  };
  batch_result confirm(const std::vector<uint64_t>& primes, const std::vector<uint8_t>* flags = nullptr) {
    batch_result out;
    std::vector<uint8_t> f(primes.size());
    for (size_t i = 0; i < primes.size(); ++i) {
      auto known = ref_cache.find(primes[i]);
      if (known == ref_cache.end()) known = ref_cache.emplace(primes[i], reference(primes[i])).first;
      const ref_prime& r = known->second;
      f[i] = flags ? (*flags)[i] : r.candidates;
      for (uint32_t j = 0; j < 8; ++j)
        if ((f[i] >> j & 1) && !(r.candidates >> j & 1)) ++out.expected_errors;
      for (size_t l = 0; l < r.lines.size(); ++l) {
        // Lines of subsections that are not flagged are not searched.
        if (!(f[i] >> r.line_subsection[l] & 1)) continue;
        out.expected += r.lines[l];
        ++out.lines;
      }
    }
    set_flags(f);
    const uint32_t count_before = g_products.factor_count;
    testing::internal::CaptureStderr();
    confirm_batch(0, primes.data(), static_cast<uint32_t>(primes.size()));
    out.err = testing::internal::GetCapturedStderr();
    fflush(g_products.factors_stream);
    out.got = factors_text();
    EXPECT_EQ(g_products.factor_count - count_before, static_cast<uint32_t>(std::count(out.got.begin(), out.got.end(), '\n')));
    return out;
  }

  temp_dir dir;
  std::string factors_name;
  std::map<uint64_t, ref_prime> ref_cache; // reference() of the configured case
};

// ---- confirm_batch ----------------------------------------------------------------

// kmax*2^(nstep-1) < pmin <= kmax*2^nstep, the set-up's choice; small nstep
// makes hits frequent (about one n in 2^(nstep+1) has a k in range).
const confirm_case dense_cases[] = {
    {"narrow, Proth", 1, (uint64_t{1} << 36) - 1, 64, 2064, +1, uint64_t{1} << 40, 5, 5, 250},
    {"narrow, Riesel", 1, (uint64_t{1} << 36) - 1, 1000, 3000, -1, uint64_t{1} << 40, 5, 5, 250},
    {"narrow, nstep 9, Proth", 101, (uint64_t{1} << 49) + 1, 4321, 6321, +1, uint64_t{1} << 58, 9, 9, 270},
    {"narrow, kmin high, Riesel", (uint64_t{1} << 30) + 1, (uint64_t{1} << 33) + 1, 777, 2777, -1, uint64_t{1} << 40,
     7, 7, 7 * 40},
    // The same sets searched in the wide form (setup_nstep above 32).
    {"wide, Proth", 1, (uint64_t{1} << 36) - 1, 64, 2064, +1, uint64_t{1} << 40, 5, 40, 250},
    {"wide, Riesel", 1, (uint64_t{1} << 36) - 1, 1000, 3000, -1, uint64_t{1} << 40, 5, 40, 250},
    {"wide, nstep 9, Proth", 101, (uint64_t{1} << 49) + 1, 4321, 6321, +1, uint64_t{1} << 58, 9, 48, 270},
    {"narrow, nstep 12, Riesel", 1, (uint64_t{1} << 28) + 1, 300, 2300, -1, uint64_t{1} << 40, 12, 12, 240},
    {"wide, nstep 12, Riesel", 1, (uint64_t{1} << 28) + 1, 300, 2300, -1, uint64_t{1} << 40, 12, 33, 240},
};

TEST_F(Confirm, FindsExactlyTheBruteForceFactors) {
  size_t total = 0;
  for (const auto& c : dense_cases) {
    SCOPED_TRACE(c.what);
    configure(c);
    ASSERT_LT(static_cast<unsigned __int128>(c.kmax) << (c.nstep - 1), c.pmin);
    ASSERT_GE(static_cast<unsigned __int128>(c.kmax) << c.nstep, c.pmin);
    ASSERT_GE(worker_records[0].n_subsection_cursor, 6u);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin, 300);
    const batch_result r = confirm(primes);
    EXPECT_EQ(r.err, "") << "no computation errors where the flags are right";
    EXPECT_GT(r.lines, 5u);
    EXPECT_EQ(r.got, r.expected);
    EXPECT_EQ(g_products.factor_count, r.lines);
    total += r.lines;
  }
  EXPECT_GT(total, 3000u);
}

// The flags are scanned a group of bytes at a time: every layout of flags,
// at counts around the group size and in a last partial group, gives
// exactly the lines of its flagged primes.
TEST_F(Confirm, EveryFlagOfAnyLayoutIsFound) {
  struct layout {
    const char* what;
    bool (*flagged)(uint32_t i, uint32_t count);
  };
  const layout layouts[] = {
      {"none", [](uint32_t, uint32_t) { return false; }},
      {"all", [](uint32_t, uint32_t) { return true; }},
      {"first", [](uint32_t i, uint32_t) { return i == 0; }},
      {"last", [](uint32_t i, uint32_t count) { return i + 1 == count; }},
      {"every 8th", [](uint32_t i, uint32_t) { return i % 8 == 7; }},
      {"every 32nd, last of a group", [](uint32_t i, uint32_t) { return i % 32 == 31; }},
      {"every 33rd", [](uint32_t i, uint32_t) { return i % 33 == 0; }},
      {"the partial last group only", [](uint32_t i, uint32_t count) { return i >= count / 32 * 32; }},
      {"first of the partial last group", [](uint32_t i, uint32_t count) { return i == count / 32 * 32; }},
  };
  const confirm_case c = dense_cases[0];
  configure(c);
  const std::vector<uint64_t> pool = ref_primes_from(c.pmin + 3000000, 130);
  std::vector<uint8_t> candidates(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) candidates[i] = ref_cache.emplace(pool[i], reference(pool[i])).first->second.candidates;
  ASSERT_EQ(std::count(candidates.begin(), candidates.end(), 0), 0) << "every prime has a candidate";
  size_t lines = 0;
  for (uint32_t count : {1u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 130u}) {
    const std::vector<uint64_t> primes(pool.begin(), pool.begin() + count);
    for (const layout& l : layouts) {
      SCOPED_TRACE(std::string(l.what) + ", count " + std::to_string(count));
      std::vector<uint8_t> flags(count);
      for (uint32_t i = 0; i < count; ++i) flags[i] = l.flagged(i, count) ? candidates[i] : 0;
      open_factors();
      const batch_result r = confirm(primes, &flags);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.got, r.expected);
      if (std::count(flags.begin(), flags.end(), 0) < static_cast<long>(count)) {
        EXPECT_GT(r.lines, 0u);
      }
      lines += r.lines;
    }
  }
  EXPECT_GT(lines, 1000u);
}

TEST_F(Confirm, NarrowAndWideFormsGiveTheSameLines) {
  std::string lines[2];
  for (int wide = 0; wide < 2; ++wide) {
    confirm_case c = dense_cases[0];
    c.setup_nstep = wide ? 40 : 5;
    configure(c);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin + 1000000, 200);
    std::vector<uint8_t> all(primes.size(), 0xFF >> (7 - worker_records[0].n_subsection_cursor));
    lines[wide] = confirm(primes, &all).got;
  }
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0], lines[1]);
}

// Flags on subsections without a candidate: one error line per prime and
// subsection, and no line more or less than the brute force.
TEST_F(Confirm, FlagsWithoutCandidatesAreComputationErrors) {
  for (const auto& c : {dense_cases[2], dense_cases[6], dense_cases[7], dense_cases[8]}) {
    SCOPED_TRACE(c.what);
    configure(c);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin + 5000000, 300);
    const uint32_t cur = worker_records[0].n_subsection_cursor;
    std::vector<uint8_t> all(primes.size(), static_cast<uint8_t>((2u << cur) - 1));
    const batch_result r = confirm(primes, &all);
    EXPECT_EQ(r.got, r.expected);
    std::string want;
    for (uint64_t p : primes) {
      const uint8_t cand = reference(p).candidates;
      for (uint32_t j = 0; j <= cur; ++j)
        if (!(cand >> j & 1)) want += "Computation Error: no candidates found for p=" + std::to_string(p) + ".\n";
    }
    EXPECT_GT(r.expected_errors, 10u);
    EXPECT_EQ(r.err, want);
  }
}

// The helper threads split a batch's walks; the lines and error messages must
// come out as with none, in the order of the flags, for any number of helpers.
// Random flags over a few hundred chunks of walks: in the first case nearly
// every flagged subsection has lines, in the second many have no candidate,
// so error lines fall between factor lines.
TEST_F(Confirm, HelpersGiveTheLinesAndErrorsOfOneThread) {
  const uint32_t default_helpers = helper_pool_helpers();
  std::mt19937_64 rng(random_seed + 7);
  size_t lines = 0, errors = 0;
  for (const auto& c : {dense_cases[0], dense_cases[2]}) {
    SCOPED_TRACE(c.what);
    configure(c);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin + 7000000, 600);
    const uint32_t cur = worker_records[0].n_subsection_cursor;
    std::vector<uint8_t> flags(primes.size());
    for (auto& f : flags) f = static_cast<uint8_t>(rng() & ((2u << cur) - 1));
    std::string got0, err0;
    for (uint32_t helpers : {0u, 1u, 4u, 13u}) {
      SCOPED_TRACE(helpers);
      helper_pool_test_set_helpers(helpers);
      configure(c);
      const batch_result r = confirm(primes, &flags);
      EXPECT_EQ(r.got, r.expected);
      if (helpers == 0) {
        got0 = r.got;
        err0 = r.err;
        lines += r.lines;
        errors += r.expected_errors;
      }
      EXPECT_EQ(r.got, got0);
      EXPECT_EQ(r.err, err0);
    }
  }
  helper_pool_test_set_helpers(default_helpers);
  EXPECT_GT(lines, 100u);
  EXPECT_GT(errors, 100u);
}

TEST_F(Confirm, OnlyFlaggedSubsectionsAreSearched) {
  const confirm_case c = dense_cases[0];
  configure(c);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, 200);
  std::mt19937_64 rng(random_seed);
  std::vector<uint8_t> flags(primes.size());
  size_t all_lines = 0;
  for (size_t i = 0; i < primes.size(); ++i) {
    const ref_prime r = reference(primes[i]);
    flags[i] = r.candidates & static_cast<uint8_t>(rng());
    all_lines += r.lines.size();
  }
  const batch_result r = confirm(primes, &flags);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.got, r.expected);
  EXPECT_GT(r.lines, 100u);
  EXPECT_LT(r.lines, all_lines * 3 / 4);
}

// Set-up parameters where hits are rare (nstep 32 after 40, and 48): planted
// divisors, every candidate reported through all-ones candidate rows.
TEST_F(Confirm, WideFormWithPlantedDivisors) {
  const confirm_case cases[] = {
      {"setup_nstep 40, nstep 32, Proth", 1, 1025, 64, 1064, +1, uint64_t{1} << 50, 32, 40, 64},
      {"setup_nstep 40, nstep 32, Riesel", 1, 1025, 64, 1064, -1, uint64_t{1} << 50, 32, 40, 64},
      {"nstep 48, Proth", 1, 2049, 64, 1064, +1, uint64_t{1} << 59, 48, 48, 96},
      {"nstep 48, Riesel", 1, 2049, 64, 1064, -1, uint64_t{1} << 59, 48, 48, 96},
  };
  std::mt19937_64 rng(random_seed + 1);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c);
    free_rows();
    candidate_rows_alloc();
    for (uint32_t r = 0; r < g_products.row_count; ++r) memset(g_products.candidate_rows[r], 0xFF, g_products.row_bytes);
    std::vector<uint64_t> primes = ref_primes_from(c.pmin, 64);
    int planted = 0;
    for (uint32_t i = 0; i < 24; ++i) {
      const uint64_t p = ref_plant_prime(c.nmin + i / 3, c.sign, c.kmin, c.kmax, c.pmin, rng).p;
      if (p) primes[planted++ * 2] = p;
    }
    EXPECT_GE(planted, 18);
    const batch_result r = confirm(primes);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.lines, static_cast<size_t>(planted));
    EXPECT_EQ(r.got, r.expected);
  }
}

// The filter drops every odd k with modulus 4 and modshift 2.
TEST_F(Confirm, EvenClassFindsNothing) {
  confirm_case c = dense_cases[0];
  c.modulus = 4;
  c.modshift = 2;
  c.kmin = 2;
  c.kmax = (uint64_t{1} << 36) - 2;
  configure(c);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, 100);
  const batch_result r = confirm(primes);
  EXPECT_EQ(r.got, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(g_products.factor_count, 0u);
}

// ---- search_subsection ----------------------------------------------------------------

TEST_F(Confirm, SearchSubsectionCountsDroppedCandidates) {
  // p = 284512450432261 divides 3*2^64+1 (PARI/GP: factor(3*2^64+1)).
  const uint64_t p = 284512450432261ull;
  confirm_case c{"", 1, 15, 64, 66, +1, uint64_t{1} << 40, 4, 4, 4};
  configure(c);
  const pow2_start_value v = pow2_start(64);
  testing::internal::CaptureStderr();
  // n = 64 is in range: a candidate, written unless its cofactor has a small factor.
  const uint32_t found = search_subsection(p, 64, 65, v.r0, v.bbits);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(found, 1u);
  const bool small = ref_has_small_factor(3, 64, +1);
  fflush(g_products.factors_stream);
  EXPECT_EQ(factors_text(), small ? "" : line_of(p, 3, 64, +1));
  // With nmax 64 the pair lies past the range: dropped, but still a candidate.
  g_search.nmax = 64;
  testing::internal::CaptureStderr();
  EXPECT_EQ(search_subsection(p, 64, 65, v.r0, v.bbits), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no error message for a dropped candidate";
  // With k out of range: none, and the message.
  g_search.kmax = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(search_subsection(p, 64, 65, v.r0, v.bbits), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Computation Error: no candidates found for p=284512450432261.\n");
}

TEST_F(Confirm, SearchSubsectionFindsTheKnownFactors) {
  // PARI/GP: factor(13*2^65+1) and factor(7*2^65-1).
  const struct {
    uint64_t p;
    int sign;
    uint64_t k;
    uint32_t n;
  } rows[] = {{698130052280128591ull, +1, 13, 65}, {1647566600309627ull, -1, 7, 65}};
  for (const auto& r : rows) {
    for (uint32_t setup : {4u, 40u}) {
      confirm_case c{"", 1, 15, 64, 100, r.sign, uint64_t{1} << 40, 4, setup, 4};
      configure(c);
      free_rows();
      candidate_rows_alloc();
      for (uint32_t i = 0; i < g_products.row_count; ++i) memset(g_products.candidate_rows[i], 0xFF, g_products.row_bytes);
      const pow2_start_value v = pow2_start(64);
      EXPECT_GE(search_subsection(r.p, 64, 100, v.r0, v.bbits), 1u);
      fflush(g_products.factors_stream);
      EXPECT_NE(factors_text().find(line_of(r.p, r.k, r.n, r.sign)), std::string::npos) << factors_text();
    }
  }
}

// ---- the reporting filter -----------------------------------------------------------

TEST_F(Confirm, ReportingFilter) {
  const uint64_t p = 1099511627791ull; // any: the filter does not look at p
  struct row {
    const char* what;
    uint32_t modulus, modshift;
    uint64_t k;
    uint32_t n;
    bool rows; // candidate rows in use
    int bit;   // -1: not set in the rows
    bool written;
  };
  // Small-factor verdicts from trial division.
  auto clean = [](uint64_t k, uint32_t n) { return !ref_has_small_factor(k, n, +1); };
  std::vector<row> rows;
  // Find k with and without small factors at n = 101.
  uint64_t k_clean = 0, k_dirty = 0;
  for (uint64_t k = 5; !(k_clean && k_dirty); k += 4) {
    if (clean(k, 101) && !k_clean) k_clean = k;
    if (!clean(k, 101) && !k_dirty && (k * 2 + 1) % 3 != 0) k_dirty = k; // 3 does not divide it
  }
  const uint64_t k_three = 1; // 1*2^101+1 = 3 * ...
  ASSERT_EQ((ref_powmod(2, 101, 3) + 1) % 3, 0u);
  rows = {
      {"clean, in class", 2, 1, k_clean, 101, false, -1, true},
      {"small factor", 2, 1, k_dirty, 101, false, -1, false},
      {"3 divides it", 2, 1, k_three, 101, false, -1, false},
      {"n = nmax", 2, 1, k_clean, 200, false, -1, false},
      {"n = nmax - 1", 2, 1, k_clean, 199, false, -1, clean(k_clean, 199)},
      {"n = nmin - 1", 2, 1, k_clean, 99, false, -1, false},
      {"n = nmin", 2, 1, k_clean, 100, false, -1, clean(k_clean, 100)},
      {"class 1 mod 4", 4, 1, k_clean, 101, false, -1, k_clean % 4 == 1},
      {"class 3 mod 4", 4, 3, k_clean, 101, false, -1, k_clean % 4 == 3},
      {"class 0 mod 5 fails for k = 1 mod 4", 5, 0, k_clean, 101, false, -1, k_clean % 5 == 0},
      {"rows: bit set, 3 divides it", 2, 1, k_three, 101, true, 1, true},
      {"rows: bit clear, clean", 2, 1, k_clean, 101, true, -1, false},
      {"rows: bit set, clean", 2, 1, k_clean, 101, true, 1, true},
      {"rows: bit set, n = nmax", 2, 1, k_clean, 200, true, 1, false},
      {"rows: bit set at the last row", 2, 1, k_clean, 199, true, 1, true},
      {"rows: bit set, wrong class", 4, 3, 5, 101, true, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    confirm_case c{"", 1, 10001, 100, 200, +1, uint64_t{1} << 40, 20, 20, 20, r.modulus, r.modshift};
    c.kmin = r.modshift ? r.modshift : r.modulus;
    c.kmax = r.modulus * (100000 / r.modulus) + r.modshift;
    configure(c);
    free_rows();
    if (r.rows) {
      candidate_rows_alloc();
      if (r.bit >= 0 && r.n >= c.nmin && r.n <= c.nmax) candidate_mark(r.k / r.modulus - g_search.kmin_div, r.n);
      // Neighbours set: only the pair's own bit counts.
      if (r.bit < 0) {
        candidate_mark(r.k / r.modulus - g_search.kmin_div + 1, r.n);
        candidate_mark(r.k / r.modulus - g_search.kmin_div, r.n + 1);
      }
    }
    g_products.factor_count = 0;
    report_candidate(p, r.k, r.n);
    fflush(g_products.factors_stream);
    EXPECT_EQ(factors_text(), r.written ? line_of(p, r.k, r.n, +1) : "") << "k=" << r.k << " n=" << r.n;
    EXPECT_EQ(g_products.factor_count, r.written ? 1u : 0u);
  }
}

// ---- has_small_factor -------------------------------------------------------------------

TEST_F(Confirm, HasSmallFactorAgreesWithTrialDivision) {
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  std::vector<uint64_t> ks = {1, 3, 5, 7, 9, 15, 105, 3003, 255255, (uint64_t{1} << 62) - 1, (uint64_t{1} << 62) - 3,
                              3457939485ull, 3457939485ull * 2 + 1};
  // Around the bounds on k of the shifted forms.
  for (int b : {46, 52, 53, 54, 56, 62})
    for (int64_t d : {-3, -1, 1, 3}) ks.push_back((uint64_t{1} << b) + static_cast<uint64_t>(d));
  while (ks.size() < 400) ks.push_back((rng() >> (2 + rng() % 60)) | 1);
  int agree_true = 0, agree_false = 0;
  for (int sign : {+1, -1}) {
    g_search.sign = sign;
    for (uint64_t k : ks) {
      for (int i = 0; i < 12; ++i) {
        const uint32_t n = i < 4 ? 64 + static_cast<uint32_t>(i) : 64 + static_cast<uint32_t>(rng() % 2000000000);
        const bool want = ref_has_small_factor(k, n, sign);
        ASSERT_EQ(has_small_factor(k, n), want) << "k=" << k << " n=" << n << " sign=" << sign;
        (want ? agree_true : agree_false)++;
      }
    }
  }
  // Both answers are common: 89% of such numbers have a factor below 2^15.
  EXPECT_GT(agree_true, 3000);
  EXPECT_GT(agree_false, 300);
}

TEST_F(Confirm, HasSmallFactorForEachSmallPrime) {
  // For every odd prime q below 2^15 a k with q | k*2^n + sign and no
  // smaller odd prime factor: has_small_factor must find q itself.
  const std::vector<uint32_t>& qs = odd_primes_below_2_15();
  const uint32_t n = 100003;
  std::vector<uint64_t> pw(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) pw[i] = pow2_mod_small(n, qs[i]);
  for (int sign : {+1, -1}) {
    g_search.sign = sign;
    for (size_t qi = 0; qi < qs.size(); ++qi) {
      const uint64_t q = qs[qi];
      // k = -sign * 2^-n mod q, then k + q, k + 2q, ... until no smaller factor.
      const uint64_t inv = pow2_mod_small(static_cast<uint32_t>((q - 1) - n % (q - 1)), q);
      uint64_t k = sign > 0 ? q - inv : inv;
      bool done = false;
      for (int tries = 0; tries < 5000 && !done; ++tries, k += q) {
        ASSERT_EQ(((k % q) * pw[qi] + (sign > 0 ? 1 : q - 1)) % q, 0u);
        bool smaller = false;
        for (size_t si = 0; si < qi && !smaller; ++si)
          smaller = ((k % qs[si]) * pw[si] + (sign > 0 ? 1 : qs[si] - 1)) % qs[si] == 0;
        if (smaller) continue;
        EXPECT_TRUE(has_small_factor(k, n)) << "q=" << q << " k=" << k << " sign=" << sign;
        done = true;
      }
      EXPECT_TRUE(done) << "q=" << q;
    }
  }
}

// Every path of the lockstep trial division (the baseline copy and, where the
// CPU has it, the AVX2 copy), forced in turn, against trial division by every
// odd prime below 2^15: random k up to 2^62 and n up to 2^31-1, k with trial
// prime factors of its own, the smallest and largest n, divisors at the block
// edges and just below 2^15, and divisors of the list at 2^15 and above,
// which must not count.
TEST_F(Confirm, HasSmallFactorEveryPathAgreesWithTrialDivision) {
  struct sample {
    uint64_t k;
    uint32_t n;
    int sign;
    bool want;
  };
  std::mt19937_64 rng(random_seed + 3);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 3));
  const std::vector<uint32_t>& qs = odd_primes_below_2_15();
  std::vector<sample> samples;
  auto add = [&](uint64_t k, uint32_t n, int sign) { samples.push_back({k, n, sign, ref_has_small_factor(k, n, sign)}); };
  for (int sign : {+1, -1}) {
    for (int i = 0; i < 1500; ++i) {
      const uint64_t k = (rng() >> (2 + rng() % 62)) | 1;
      // n of every size: a random value below 2^31 cut to a random length.
      const uint32_t n = static_cast<uint32_t>((1 + rng() % ((uint64_t{1} << 31) - 1)) >> (rng() % 31));
      add(k, n == 0 ? 1 : n, sign);
    }
    // The smallest and largest n, with k of every size up to 2^64 - 1.
    for (uint32_t n : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 63u, 64u, 65u, 100000u, 0x7FFFFFFEu, 0x7FFFFFFFu, 0xFFFFFFFFu})
      for (uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{12345}, (uint64_t{1} << 62) - 1, (uint64_t{1} << 62) + 1,
                         ~uint64_t{0}, ~uint64_t{0} - 2})
        add(k, n, sign);
    // k with trial primes of its own (a zero residue of k in some lanes).
    for (uint64_t k : {uint64_t{11}, uint64_t{37}, uint64_t{32749}, uint64_t{32749} * 32719, uint64_t{41} * 43 * 47 * 53,
                       uint64_t{32749} * 32719 * 32717 * 3, uint64_t{3457939485ull} * 32749})
      for (int i = 0; i < 4; ++i) add(k, 64 + static_cast<uint32_t>(rng() % 2000000), sign);
  }
  // Divisors q chosen at the edges of the blocks (64, 128, 256 then 512
  // primes from 11) and the last primes below 2^15, and the list's primes at
  // 2^15 and above: k*2^n + sign divisible by q and by no smaller odd prime.
  std::vector<uint32_t> divisors = {32749, 32719, 32717, 32713, 32771, 32779};
  for (size_t index : {size_t{0}, size_t{62}, size_t{63}, size_t{64}, size_t{191}, size_t{192}, size_t{447}, size_t{448},
                       size_t{959}, size_t{960}})
    divisors.push_back(qs[index + 4]); // qs starts 3, 5, 7, 11: the list starts at 11
  int planted = 0;
  for (int sign : {+1, -1}) {
    for (uint32_t q : divisors) {
      const uint32_t n = 64 + static_cast<uint32_t>(rng() % 100000000);
      const uint64_t inv = pow2_mod_small(static_cast<uint32_t>((q - 1) - n % (q - 1)), q); // 2^-n mod q
      uint64_t k = (sign > 0 ? q - inv : inv) + q * (rng() % 1000);
      for (int tries = 0; tries < 20000; ++tries, k += q) {
        ASSERT_EQ(((k % q) * pow2_mod_small(n, q) + (sign > 0 ? 1 : q - 1)) % q, 0u);
        bool smaller = false;
        for (uint32_t r : qs) {
          if (r >= q) break;
          if (((k % r) * pow2_mod_small(n, r) + (sign > 0 ? 1 : r - 1)) % r == 0) {
            smaller = true;
            break;
          }
        }
        if (smaller) continue;
        add(k, n, sign);
        EXPECT_EQ(samples.back().want, q < (1u << 15)) << "q=" << q;
        ++planted;
        break;
      }
    }
  }
  EXPECT_EQ(planted, 2 * static_cast<int>(divisors.size()));
  int paths = 0;
  for (small_factor_path path : {small_factor_path_baseline, small_factor_path_avx2, small_factor_path_avx512}) {
    if (!small_factor_set_path(path)) {
      EXPECT_NE(path, small_factor_path_baseline) << "the baseline path always runs";
      continue;
    }
    ++paths;
    int agree_true = 0, agree_false = 0;
    for (const sample& c : samples) {
      g_search.sign = c.sign;
      ASSERT_EQ(has_small_factor(c.k, c.n), c.want)
          << "path=" << path << " k=" << c.k << " n=" << c.n << " sign=" << c.sign;
      (c.want ? agree_true : agree_false)++;
    }
    EXPECT_GT(agree_true, 1000);
    EXPECT_GT(agree_false, 200);
  }
  small_factor_set_path(small_factor_path_auto);
  EXPECT_GE(paths, 1);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("avx2")) {
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
    EXPECT_EQ(paths, avx512 ? 3 : 2) << "the AVX2 (and AVX-512) paths must run on this CPU";
  }
#endif
}

// ---- write_factor -------------------------------------------------------------------

TEST_F(Confirm, FactorLineFormatCountAndEcho) {
  confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
  configure(c);
  g_search.echo_factors = true;
  testing::internal::CaptureStdout();
  write_factor(1099511627791ull, 1001, 1999);
  g_search.sign = -1;
  write_factor(4611686018427387847ull, 4611686018427387903ull, 4294967295u);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string want = "1099511627791 | 1001*2^1999+1\n4611686018427387847 | 4611686018427387903*2^4294967295-1\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(factors_text(), want) << "each line is on disk at once";
  EXPECT_EQ(g_products.factor_count, 2u);
  g_search.echo_factors = false;
  testing::internal::CaptureStdout();
  write_factor(3, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "--quiet";
  EXPECT_EQ(factors_text(), want + "3 | 1*2^1-1\n");
  EXPECT_EQ(g_products.factor_count, 3u);
}

TEST_F(Confirm, UnsavedFactorsGoToStandardError) {
  confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
  configure(c);
  fclose(g_products.factors_stream);
  g_products.factors_stream = fopen("/dev/full", "a");
  ASSERT_NE(g_products.factors_stream, nullptr);
  g_search.echo_factors = true;
  g_products.factor_count = 5;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string want;
  for (uint32_t i = 0; i < 40; ++i) {
    write_factor(1099511627791ull + 2 * i, 2 * i + 1, 100 + i);
    want += "UNSAVED: " + line_of(1099511627791ull + 2 * i, 2 * i + 1, 100 + i, +1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "an unsaved factor is not echoed as saved";
  EXPECT_EQ(g_products.factor_count, 45u);
  // No stream at all: the same.
  fclose(g_products.factors_stream);
  g_products.factors_stream = nullptr;
  g_search.sign = -1;
  testing::internal::CaptureStderr();
  write_factor(7, 3, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNSAVED: 7 | 3*2^5-1\n");
  EXPECT_EQ(g_products.factor_count, 46u);
}

TEST_F(Confirm, ConcurrentFactorLinesStayWhole) {
  confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
  configure(c);
  constexpr int threads = 4, each = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < each; ++i) write_factor(1000000000000ull + t, 1000000 + i, 100 + t);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(g_products.factor_count, static_cast<uint32_t>(threads * each));
  const std::string text = factors_text();
  const std::vector<std::string> lines = factor_line_list(text);
  EXPECT_EQ(lines.size(), static_cast<size_t>(threads * each));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), threads * each);
}

// ---- the checkpoint line -----------------------------------------------------------------

TEST_F(Confirm, CheckpointLineFlushesTheFactorsFirst) {
  confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
  configure(c);
  fputs("pending text\n", g_products.factors_stream); // buffered, not yet on disk
  g_products.factor_count = 17;
  FILE* ck = tmpfile();
  ASSERT_NE(ck, nullptr);
  search_checkpoint_write(ck);
  EXPECT_EQ(factors_text(), "pending text\n");
  rewind(ck);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, ck), nullptr);
  EXPECT_STREQ(buf, "nmin=100,nmax=2000,factor_count=17\n");
  fclose(ck);
}

TEST_F(Confirm, CheckpointLineReadBack) {
  const struct {
    const char* what;
    const char* text;
    bool factors_empty;
    bool valid;
    uint32_t count;
    const char* err;
    int64_t keep; // the bytes of the factors file a BOINC resume keeps (-1: all)
  } rows[] = {
      {"count 0", "nmin=100,nmax=2000,factor_count=0\n", true, true, 0, "", -1},
      {"count 3, factors present", "nmin=100,nmax=2000,factor_count=3\n", false, true, 3, "", -1},
      {"count 3, no line end", "nmin=100,nmax=2000,factor_count=3", false, true, 3, "", -1},
      {"count 3, factors file empty", "nmin=100,nmax=2000,factor_count=3\n", true, false, 0,
       "Factors file missing.  Restarting test.\n", 0},
      {"other nmin", "nmin=101,nmax=2000,factor_count=3\n", false, false, 0, "", 0},
      {"other nmax", "nmin=100,nmax=2001,factor_count=3\n", false, false, 0, "", 0},
      {"other nmax, empty file", "nmin=100,nmax=1999,factor_count=3\n", true, false, 0, "", 0},
      {"count missing", "nmin=100,nmax=2000\n", false, false, 0, "", 0},
      {"count unreadable", "nmin=100,nmax=2000,factor_count=x\n", false, false, 0, "", 0},
      {"no line", "", false, false, 0, "", 0},
      {"another text", "pmin=100,nmax=2000,factor_count=3\n", false, false, 0, "", 0},
      {"large count", "nmin=100,nmax=2000,factor_count=4294967295\n", false, true, 4294967295u, "", -1},
      // The BOINC build's field: the factors file's length at the checkpoint
      // (one line here, 29 bytes). A file that has lost part of it is missing.
      {"length recorded", "nmin=100,nmax=2000,factor_count=1,factors_bytes=29\n", false, true, 1, "", 29},
      {"lines after the checkpoint", "nmin=100,nmax=2000,factor_count=1,factors_bytes=10\n", false, true, 1, "", 10},
      {"file shorter than recorded", "nmin=100,nmax=2000,factor_count=1,factors_bytes=30\n", false, false, 0,
       "Factors file missing.  Restarting test.\n", 0},
      {"length recorded, count 0, file empty", "nmin=100,nmax=2000,factor_count=0,factors_bytes=0\n", true, true, 0,
       "", 0},
      {"length of a file now lost", "nmin=100,nmax=2000,factor_count=0,factors_bytes=5\n", true, false, 0,
       "Factors file missing.  Restarting test.\n", 0},
      {"length unreadable", "nmin=100,nmax=2000,factor_count=1,factors_bytes=x\n", false, true, 1, "", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
    configure(c);
    if (!r.factors_empty) write_factor(1099511627791ull, 1001, 101);
    g_products.factor_count = 99;
    FILE* ck = tmpfile();
    fputs(r.text, ck);
    rewind(ck);
    testing::internal::CaptureStderr();
    const int valid = search_checkpoint_read(ck, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    EXPECT_EQ(valid != 0, r.valid);
    EXPECT_EQ(g_products.factor_count, r.count);
    EXPECT_EQ(g_products.factors_keep_bytes, r.keep);
    fclose(ck);
  }
}

TEST_F(Confirm, CheckpointLineRoundTrip) {
  confirm_case c{"", 1, 1001, 64, 1u << 31, -1, uint64_t{1} << 40, 31, 31, 31};
  configure(c);
  for (uint32_t i = 0; i < 12; ++i) write_factor(1099511627791ull, 1001, 101 + i);
  FILE* ck = tmpfile();
  search_checkpoint_write(ck);
  g_products.factor_count = 0;
  rewind(ck);
  EXPECT_NE(search_checkpoint_read(ck, true), 0);
  EXPECT_EQ(g_products.factor_count, 12u);
  fclose(ck);
}

// The job line: a checkpoint written for one job is refused (-1, both jobs
// on standard error) by a run that differs in any one field of the job, and
// accepted by the same job; a job line this version cannot read is refused
// too, and a third line that is no job line is ignored as before.
TEST_F(Confirm, CheckpointJobLineRefusesEveryOtherJob) {
  temp_dir dir;
  const std::string original = "ABCD 3*2^$a+1 [100]\n2\n";
  dir.write("a.txt", original);
  dir.write("b.txt", original); // the same bytes under another name
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
  const confirm_case job{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
  auto set_job = [&](const char* input) {
    configure(job);
    g_search.input_file = input;
  };
  const struct {
    const char* what;
    std::function<void()> change; // applied to the stored job
    int expected;
  } rows[] = {
      {"the same job", [] {}, 1},
      {"form", [] { g_search.sign = -1; }, -1},
      {"kmin", [] { g_search.kmin = 3; }, -1},
      {"kmax", [] { g_search.kmax = 1003; }, -1},
      {"nmin", [] { g_search.nmin = 101; }, -1},
      {"nmax", [] { g_search.nmax = 2001; }, -1},
      {"modulus", [] { g_search.modulus = 4; }, -1},
      {"modshift", [] { g_search.modshift = 0; }, -1},
      {"no input file", [] { g_search.input_file = nullptr; }, -1},
      {"input name", [&] { g_search.input_file = b.c_str(); }, -1},
      {"input size", [&] { dir.write("a.txt", original + "4\n"); }, -1},
      {"input hash", [&] { dir.write("a.txt", "ABCD 3*2^$a+1 [100]\n4\n"); }, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The checkpoint of the stored job, which differs from this run's in the
    // one field the row changes.
    set_job(a.c_str());
    r.change();
    job_record_capture();
    dir.write("a.txt", original);
    FILE* ck = tmpfile();
    search_checkpoint_write(ck);
    rewind(ck);
    set_job(a.c_str());
    job_record_capture();
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_checkpoint_read(ck, true), r.expected);
    const std::string err = testing::internal::GetCapturedStderr();
    fclose(ck);
    if (r.expected < 0) {
      EXPECT_NE(err.find("The checkpoint's job: k*2^n"), std::string::npos) << err;
      EXPECT_NE(err.find("This run's job:       k*2^n+1 with 1 <= k <= 1001, 100 <= n < 2000, k = 1 mod 2, "
                         "input file `" + a + "' (22 bytes, hash 0x"),
                std::string::npos)
          << err;
      EXPECT_EQ(g_products.factor_count, 0u);
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // Another search line's n bounds are refused by the job line, not ignored.
  set_job(a.c_str());
  job_record_capture();
  const struct {
    const char* what;
    std::string text;
    int expected;
  } stored[] = {
      {"two-line layout", "nmin=100,nmax=2000,factor_count=0\n", 1},
      {"two-line layout, other n", "nmin=100,nmax=3000,factor_count=0\n", 0},
      {"BOINC line 2, no job line", "nmin=100,nmax=2000,factor_count=0,factors_bytes=0\r\n", 1},
      {"a third line that is no job line", "nmin=100,nmax=2000,factor_count=0\nnote\n", 1},
      {"an unreadable job line", "nmin=100,nmax=2000,factor_count=0\njob=k*2^n+1,kmin=x\n", -1},
  };
  for (const auto& r : stored) {
    SCOPED_TRACE(r.what);
    FILE* ck = tmpfile();
    fputs(r.text.c_str(), ck);
    rewind(ck);
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_checkpoint_read(ck, true), r.expected);
    testing::internal::GetCapturedStderr();
    fclose(ck);
  }
  // A checkpoint the driver cannot resume from (resume false) is only
  // checked for its job: this job's is rejected without a word and without
  // its count, another job's refused.
  for (int other = 0; other < 2; ++other) {
    SCOPED_TRACE(other ? "another job, resume false" : "this job, resume false");
    if (other) g_search.nmax = 3000;
    job_record_capture();
    FILE* ck = tmpfile();
    write_factor(1099511627791ull, 1001, 101);
    search_checkpoint_write(ck);
    rewind(ck);
    g_search.nmax = 2000;
    job_record_capture();
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_checkpoint_read(ck, false), other ? -1 : 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.empty(), !other) << err;
    EXPECT_EQ(g_products.factor_count, 0u);
    fclose(ck);
  }
}

// ---- the end of the search ------------------------------------------------------------------

TEST_F(Confirm, SearchFinishPrintsTheCount) {
  const struct {
    uint32_t count;
    const char* out;
  } rows[] = {{0, "Found 0 factors\n"}, {1, "Found 1 factor\n"}, {2, "Found 2 factors\n"}, {123456, "Found 123456 factors\n"}};
  for (const auto& r : rows) {
    confirm_case c{"", 1, 1001, 100, 2000, +1, uint64_t{1} << 40, 31, 31, 31};
    if (!g_worker_states) worker_states_create(1);
    if (!g_products.trial_primes) build_trial_primes();
    configure(c);
    g_products.factor_count = r.count;
    fputs("buffered\n", g_products.factors_stream);
    testing::internal::CaptureStdout();
    search_finish(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(g_products.factors_stream, nullptr);
    EXPECT_EQ(factors_text(), "buffered\n") << "closed, so flushed";
    EXPECT_EQ(g_products.trial_primes, nullptr);
    EXPECT_EQ(g_worker_states, nullptr);
  }
}

} // namespace
