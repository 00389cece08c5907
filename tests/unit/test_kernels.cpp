// The kernel bodies run on the host in a loop over the thread index, against
// the CPU arithmetic and a plain reference: R(n) = -+2^-n mod p by 128-bit
// exponentiation, and a flag set when some R(m), m in the call, is an odd k
// in [kmin, kmax]. Every check member is run under the conditions the host
// chooses it for and must agree with that reference and with the generic one.
// Longer than most files: one test file per module, and the members' residue
// tests and the dialect's primitives share its references.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <tuple>
#include <vector>

#include "gpu/kernels/kernels.h"
#include "gpu/runtime.h"
#include "search/cpu_arith.h"
#include "tests/support/brute_force.h"

namespace {

constexpr uint64_t random_seed = 0x6b766b65726e656cull;
constexpr uint64_t p_62 = (uint64_t{1} << 62) - 57; // greatest prime below 2^62

uint64_t ref_pow2_inverse(uint64_t p, uint64_t n) { return ref_powmod((p + 1) / 2, n, p); }
uint64_t ref_residue(uint64_t p, uint32_t n, bool proth) {
  const uint64_t r = ref_pow2_inverse(p, n);
  return proth ? p - r : r;
}

struct member_row {
  gpu_kernel kernel;
  const char* name;
  uint64_t kmax_limit; // kmax < kmax_limit
  bool nstep_32;       // chosen only when nstep = 32
  bool end_test;       // refuses hits with n + t >= end
};

const member_row members[] = {
    {kern_d_check_more_ns, "d_check_more_ns", uint64_t{1} << 62, false, false},
    {kern_d_check_more_ns_small_kmax, "d_check_more_ns_small_kmax", uint64_t{1} << 31, false, true},
    {kern_d_check_more_ns_32, "d_check_more_ns_32", uint64_t{1} << 31, true, true},
    {kern_d_check_more_ns_24, "d_check_more_ns_24", uint64_t{1} << 24, false, true},
    {kern_d_check_more_ns_32_24, "d_check_more_ns_32_24", uint64_t{1} << 24, true, true},
    {kern_d_check_more_ns_small_kmax_fermi, "d_check_more_ns_small_kmax_fermi", uint64_t{1} << 31, false, true},
    {kern_d_check_more_ns_32_fermi, "d_check_more_ns_32_fermi", uint64_t{1} << 31, true, true},
};
const member_row& generic = members[0];

struct batch {
  std::vector<uint64_t> P, Ps, K;
  std::vector<uint8_t> flags;
  explicit batch(const std::vector<uint64_t>& primes)
      : P(primes), Ps(primes.size(), 0x5A5A), K(primes.size(), 0xA5A5), flags(primes.size(), 0xEE) {}
};

// The device constants as the engine derives them (nmin >= 64).
kv_constants make_constants(uint64_t kmin, uint64_t kmax, uint32_t nmin, uint32_t nmax, uint32_t nstep,
                            uint32_t kernel_nstep, bool proth) {
  const int l = std::bit_width(nmin) - 1;
  const uint32_t t = nmin >> (l - 5);
  kv_constants c{};
  c.kmax = kmax;
  c.kmin = kmin;
  c.nmin = nmin;
  c.nmax = nmax;
  c.nstep = nstep;
  c.kernel_nstep = kernel_nstep;
  c.search_proth = proth ? 1 : 0;
  c.bbits = l - 6;
  c.mont_nstep = 64 - nstep;
  c.mont_nstep_small = 32u - nstep;
  c.r0 = uint64_t{1} << (64 - t);
  return c;
}

void start_all(const kv_constants& c, batch& b) {
  for (uint32_t i = 0; i < b.P.size(); ++i) d_start_ns_body(c, i, b.P.data(), b.Ps.data(), b.K.data(), b.flags.data());
}

template <gpu_kernel m>
void check_loop(const kv_constants& c, batch& b, uint32_t N, uint32_t shift) {
  for (uint32_t i = 0; i < b.P.size(); ++i)
    d_check_more_ns_body<m>(c, i, b.P.data(), b.Ps.data(), b.K.data(), N, b.flags.data(), shift);
}

void check_all(gpu_kernel m, const kv_constants& c, batch& b, uint32_t N, uint32_t shift) {
  switch (m) {
  case kern_d_check_more_ns: return check_loop<kern_d_check_more_ns>(c, b, N, shift);
  case kern_d_check_more_ns_small_kmax: return check_loop<kern_d_check_more_ns_small_kmax>(c, b, N, shift);
  case kern_d_check_more_ns_32: return check_loop<kern_d_check_more_ns_32>(c, b, N, shift);
  case kern_d_check_more_ns_24: return check_loop<kern_d_check_more_ns_24>(c, b, N, shift);
  case kern_d_check_more_ns_32_24: return check_loop<kern_d_check_more_ns_32_24>(c, b, N, shift);
  case kern_d_check_more_ns_small_kmax_fermi: return check_loop<kern_d_check_more_ns_small_kmax_fermi>(c, b, N, shift);
  case kern_d_check_more_ns_32_fermi: return check_loop<kern_d_check_more_ns_32_fermi>(c, b, N, shift);
  default: FAIL() << "not a check member";
  }
}

// ---- primitives: kernel, CPU arithmetic and reference agree ----------------

TEST(KernelPrimitives, AgreeWithCpuArithmeticAndReference) {
  std::mt19937_64 rng(random_seed);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed));
  std::vector<uint64_t> moduli = {4294967311ull, p_62, (uint64_t{1} << 62) - 1 /* odd multiple of 3 */};
  while (moduli.size() < 120) {
    const int bits = 33 + static_cast<int>(rng() % 30);
    const uint64_t p = (rng() >> (64 - bits)) | (uint64_t{1} << (bits - 1)) | 1;
    if (p > (uint64_t{1} << 32) && p < (uint64_t{1} << 62)) moduli.push_back(p);
  }
  for (uint64_t p : moduli) {
    const uint64_t pinv = kv_kernel::pinv(p);
    ASSERT_EQ(pinv, inverse_mod_2_64(p)) << "p=" << p;
    ASSERT_EQ(p * pinv, 1u) << "p=" << p;
    const uint64_t ps = 0 - pinv;
    const uint64_t r64 = ref_pow2_inverse(p, 64);
    const uint64_t xs[] = {1, 2, p - 1, 1 + rng() % (p - 1), 1 + rng() % (p - 1)};
    for (uint64_t x : xs) {
      ASSERT_EQ(kv_kernel::mont_sqr(x, p, ps), mont_mul(x, x, p, ps)) << "p=" << p << " x=" << x;
      ASSERT_EQ(kv_kernel::mont_sqr(x, p, ps), ref_mulmod(ref_mulmod(x, x, p), r64, p)) << "p=" << p << " x=" << x;
      ASSERT_EQ(kv_kernel::mont_half(x, p), ref_mulmod(x, (p + 1) / 2, p)) << "p=" << p << " x=" << x;
      ASSERT_EQ(kv_kernel::mont_out(x, p, ps), ref_mulmod(x, r64, p)) << "p=" << p << " x=" << x;
      for (uint32_t s = 1; s <= 62; ++s) {
        const uint64_t want = ref_mulmod(x, ref_pow2_inverse(p, s), p);
        ASSERT_EQ(kv_kernel::redc_step(x, p, ps, s, 64 - s), want) << "p=" << p << " x=" << x << " s=" << s;
        ASSERT_EQ(step_wide(x, p, ps, s), want) << "p=" << p << " x=" << x << " s=" << s;
        if (s <= 32) {
          ASSERT_EQ(kv_kernel::redc_step_32(x, p, ps, s, 32 - s), want) << "p=" << p << " x=" << x << " s=" << s;
        }
      }
    }
    // The ends of [0, p]: both forms of the step agree (p stays p, 0 stays 0).
    for (uint64_t x : {uint64_t{0}, p})
      for (uint32_t s = 1; s <= 32; ++s)
        ASSERT_EQ(kv_kernel::redc_step_32(x, p, ps, s, 32 - s), kv_kernel::redc_step(x, p, ps, s, 64 - s))
            << "p=" << p << " x=" << x << " s=" << s;
  }
  // The 32-bit multiply-adds at their limits.
  const uint32_t words[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, static_cast<uint32_t>(rng())};
  for (uint32_t a : words)
    for (uint32_t b : words)
      for (uint32_t c : words) {
        const uint64_t full = uint64_t{a} * b;
        ASSERT_EQ(kv_mul_hi32_add(a, b, c), static_cast<uint32_t>((full + c) >> 32)) << a << " " << b << " " << c;
        ASSERT_EQ(kv_mul_wide_add(a, b, full), full + full) << a << " " << b;
      }
}

TEST(KernelPrimitives, LowBitIndexIsTrailingZeroCount) {
  std::mt19937_64 rng(random_seed);
  std::vector<uint64_t> values;
  for (int j = 0; j < 64; ++j) {
    values.push_back(uint64_t{1} << j);
    values.push_back(~uint64_t{0} << j);
    values.push_back((rng() | 1) << j);
  }
  for (uint64_t v : values) EXPECT_EQ(kv_kernel::low_bit_index(v), static_cast<uint32_t>(std::countr_zero(v))) << v;
}

// ---- d_start_ns ---------------------------------------------------------------

// The traits each member's instance of the one kernel source is built with
// are those the host's paths and the self-test plan with.
TEST(CheckKernel, BodyTraitsAreTheMembersTraits) {
  for (int m = kern_d_check_more_ns; m <= kern_d_check_more_ns_32_fermi; ++m) {
    const gpu_kernel k = static_cast<gpu_kernel>(m);
    const kv_kernel::member_traits t = kv_kernel::traits_of(k);
    const uint32_t rule = t.rule == kv_kernel::reject_32 ? 32 : t.rule == kv_kernel::reject_24 ? 24 : 0;
    const uint32_t want = (t.narrow ? 1u : 0u) | (t.two_steps ? 2u : 0u) | (t.end_test ? 4u : 0u) | rule << 8;
    EXPECT_EQ(kv_kernel::body_traits_bits(k), want) << rt_kernel_name(k);
  }
}

TEST(StartKernel, KnownResidues) {
  // Divisors found with PARI/GP: factor(3*2^64+1), factor(13*2^65+1),
  // factor(7*2^65-1); 1737075668 = -2^-64 mod (2^32+15).
  const struct { uint64_t p; bool proth; uint64_t want; } rows[] = {
      {4294967311ull, true, 1737075668ull},
      {284512450432261ull, true, 3},
      {698130052280128591ull, true, 26},
      {1647566600309627ull, false, 14}};
  for (const auto& r : rows) {
    const kv_constants c = make_constants(1, 15, 64, 1000, 10, 10, r.proth);
    batch b({r.p});
    start_all(c, b);
    EXPECT_EQ(b.K[0], r.want) << "p=" << r.p;
    EXPECT_EQ(b.K[0], ref_residue(r.p, 64, r.proth)) << "p=" << r.p;
    EXPECT_EQ(b.Ps[0], 0 - inverse_mod_2_64(r.p)) << "p=" << r.p;
    EXPECT_EQ(b.flags[0], 0) << "p=" << r.p;
  }
}

TEST(StartKernel, ResidueOfNminForManyExponents) {
  std::mt19937_64 rng(random_seed + 1);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 1));
  std::vector<uint64_t> primes;
  while (primes.size() < 200) {
    const uint64_t p = ((rng() >> (2 + rng() % 29)) | (uint64_t{1} << 32)) | 1;
    if (p < (uint64_t{1} << 62) && ref_is_prime(p)) primes.push_back(p);
  }
  const uint32_t nmins[] = {64, 65, 100, 127, 128, 1000, 65535, 0x7FFFFFFF, 0xFFFFFFF0u,
                            64 + static_cast<uint32_t>(rng() >> 40)};
  for (uint32_t nmin : nmins) {
    for (bool proth : {true, false}) {
      const kv_constants c = make_constants(1, 100, nmin, nmin + 10, 5, 5, proth);
      batch b(primes);
      start_all(c, b);
      for (size_t i = 0; i < primes.size(); ++i)
        ASSERT_EQ(b.K[i], ref_residue(primes[i], nmin, proth)) << "p=" << primes[i] << " nmin=" << nmin << " proth=" << proth;
    }
  }
}

TEST(StartKernel, EmptyRangeOnlyZeroesFlags) {
  for (uint32_t nmax : {100u, 99u, 0u}) {
    const kv_constants c = make_constants(1, 100, 100, nmax, 5, 5, true);
    batch b({4294967311ull, p_62});
    start_all(c, b);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(b.flags[i], 0) << "nmax=" << nmax;
      EXPECT_EQ(b.Ps[i], 0x5A5Au) << "nmax=" << nmax;
      EXPECT_EQ(b.K[i], 0xA5A5u) << "nmax=" << nmax;
    }
  }
}

// ---- one check call on chosen residues -----------------------------------------

struct call_result {
  uint8_t flag;
  uint64_t k;
};

// One call at N = 64 for one prime, K preset to k_in. kernel_nstep covers one
// repetition; nmax = nmin + span.
call_result one_call(const member_row& m, uint64_t p, uint64_t kmin, uint64_t kmax, uint32_t nstep, uint64_t k_in,
                     uint32_t span, uint8_t flag_in = 0, uint32_t shift = 0) {
  const uint32_t rep = m.nstep_32 ? 64 : nstep;
  const kv_constants c = make_constants(kmin, kmax, 64, 64 + span, nstep, rep, true);
  batch b({p});
  start_all(c, b);
  b.K[0] = k_in;
  b.flags[0] = flag_in;
  check_all(m.kernel, c, b, 64, shift);
  return {b.flags[0], b.K[0]};
}

uint32_t member_nstep(const member_row& m, uint32_t other) { return m.nstep_32 ? 32 : other; }

TEST(CheckKernel, KnownFactorsHitInEveryMember) {
  const struct { uint64_t p; bool proth; uint64_t q; uint32_t t; } rows[] = {
      {284512450432261ull, true, 3, 0},     // 3*2^64+1
      {698130052280128591ull, true, 13, 1}, // 13*2^65+1
      {1647566600309627ull, false, 7, 1}};  // 7*2^65-1
  for (const member_row& m : members) {
    for (const auto& r : rows) {
      const uint32_t nstep = member_nstep(m, 20);
      const uint32_t rep = m.nstep_32 ? 64 : nstep;
      for (const auto& [kmin, kmax, want] : {std::tuple{uint64_t{1}, r.q, 1}, std::tuple{r.q, r.q + 100, 1},
                                             std::tuple{uint64_t{1}, r.q - 2, 0}, std::tuple{r.q + 2, r.q + 100, 0}}) {
        const kv_constants c = make_constants(kmin, kmax, 64, 64 + 10 * rep, nstep, rep, r.proth);
        batch b({r.p});
        start_all(c, b);
        ASSERT_EQ(b.K[0], r.q << r.t);
        check_all(m.kernel, c, b, 64, 0);
        EXPECT_EQ(b.flags[0], want) << m.name << " p=" << r.p << " kmin=" << kmin << " kmax=" << kmax;
        EXPECT_EQ(b.K[0], ref_residue(r.p, 64 + rep, r.proth)) << m.name << " p=" << r.p;
      }
    }
  }
}

TEST(CheckKernel, KmaxAndKminBoundaries) {
  // Odd bounds below 2^24 suit every member; nstep 20 (or 32) keeps
  // kmax*2^nstep below p.
  const uint64_t kmin = 1001, kmax = (1u << 23) - 1;
  for (const member_row& m : members) {
    const uint32_t s = member_nstep(m, 20);
    const struct { const char* what; uint64_t k; uint8_t want; } rows[] = {
        {"kmax*2^(nstep-1)", kmax << (s - 1), 1},
        {"kmax", kmax, 1},
        {"kmin", kmin, 1},
        {"kmin*2^(nstep-1)", kmin << (s - 1), 1},
        {"(kmax+2)*2^3", (kmax + 2) << 3, 0},
        {"kmax+2", kmax + 2, 0},
        {"(kmin-2)*2^5", (kmin - 2) << 5, 0},
        {"kmin-2", kmin - 2, 0},
        {"kmax*2^nstep", kmax << s, 0}};
    for (const auto& r : rows) {
      // One single-step repetition; for the two-step members the end at
      // n + 32 leaves only the first test.
      const call_result got = one_call(m, p_62, kmin, kmax, s, r.k, 32);
      EXPECT_EQ(got.flag, r.want) << m.name << " residue " << r.what;
    }
    // kmax*2^nstep steps to kmax itself, found at the next step.
    const call_result next = one_call(m, p_62, kmin, kmax, s, kmax << s, 1000);
    EXPECT_EQ(next.flag, m.nstep_32 ? 1 : 0) << m.name;
    if (!m.nstep_32) {
      EXPECT_EQ(next.k, kmax) << m.name;
      EXPECT_EQ(one_call(m, p_62, kmin, kmax, s, next.k, 1000).flag, 1) << m.name;
    }
  }
}

TEST(CheckKernel, GenericMemberWithWideKmax) {
  // kmax >= 2^32 is left to the generic member: q above 2^32 must still match.
  const uint64_t kmax = (uint64_t{1} << 40) + 1, kmin = (uint64_t{1} << 33) + 1;
  const struct { uint64_t k; uint8_t want; } rows[] = {
      {kmax << 19, 1}, {kmin, 1}, {kmax + 2, 0}, {kmin - 2, 0}, {kmax << 20, 0}, {(kmax - 2) << 7, 1}};
  for (const auto& r : rows) EXPECT_EQ(one_call(generic, p_62, kmin, kmax, 20, r.k, 20).flag, r.want) << "k=" << r.k;
}

TEST(CheckKernel, FlagByteShift) {
  const uint64_t kmax = 999, miss = 1001; // miss: odd, above kmax, never a hit
  for (const member_row& m : members) {
    const uint32_t s = member_nstep(m, 20);
    EXPECT_EQ(one_call(m, p_62, 1, kmax, s, miss, 1000, 0x80, 1).flag, 0) << m.name;
    EXPECT_EQ(one_call(m, p_62, 1, kmax, s, kmax, 1000, 0x80, 1).flag, 1) << m.name;
    EXPECT_EQ(one_call(m, p_62, 1, kmax, s, kmax, 1000, 0x43, 1).flag, 0x87) << m.name;
    EXPECT_EQ(one_call(m, p_62, 1, kmax, s, miss, 1000, 0x43, 0).flag, 0x43) << m.name;
    EXPECT_EQ(one_call(m, p_62, 1, kmax, s, kmax, 1000, 0x42, 0).flag, 0x43) << m.name;
  }
}

TEST(CheckKernel, LastCallEndTest) {
  // nmax - N = 25 with nstep 20: the second repetition starts at N + 20 and
  // reaches past nmax. A hit at N + 27 lies beyond nmax: only the generic
  // member flags it; K is not rewritten in the call that reaches nmax.
  for (const member_row& m : members) {
    const uint32_t s = member_nstep(m, 20);
    const uint32_t span = m.nstep_32 ? 40 : 25; // nstep 32: one repetition, hit at N + 43 past N + 40
    const uint32_t j = m.nstep_32 ? 43 : 27;
    const uint64_t k_in = ref_mulmod(101, ref_powmod(2, j, p_62), p_62);
    const uint32_t saved = m.nstep_32 ? 64 : 2 * s;
    const kv_constants c = make_constants(1, 999, 64, 64 + span, s, saved, true);
    batch b({p_62});
    start_all(c, b);
    b.K[0] = k_in;
    check_all(m.kernel, c, b, 64, 0);
    EXPECT_EQ(b.flags[0], m.end_test ? 0 : 1) << m.name;
    EXPECT_EQ(b.K[0], k_in) << m.name;
    // One n earlier is inside the range and found by all.
    b.K[0] = ref_mulmod(101, ref_powmod(2, span - 1, p_62), p_62);
    b.flags[0] = 0;
    check_all(m.kernel, c, b, 64, 0);
    EXPECT_EQ(b.flags[0], 1) << m.name;
  }
}

// ---- walks over seeded random batches ---------------------------------------------

struct walk_config {
  uint64_t kmin, kmax;
  uint32_t nmin, nmax, nstep, kernel_nstep;
  bool proth;
  std::vector<uint64_t> primes;
};

uint64_t log_uniform(std::mt19937_64& rng, uint64_t lo, uint64_t hi) { // lo <= x < hi, lo >= 1
  for (;;) {
    const int bits = std::bit_width(lo) + static_cast<int>(rng() % (std::bit_width(hi) - std::bit_width(lo) + 1));
    const uint64_t x = bits >= 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1);
    if (x >= lo && x < hi) return x;
  }
}

// Parameters the host could choose this member for, with kmax*2^(nstep-1)
// below every prime of the batch (the set-up's choice of nstep).
walk_config random_config(std::mt19937_64& rng, const member_row& m) {
  walk_config w{};
  for (;;) {
    w.kmax = log_uniform(rng, 1, m.kmax_limit);
    w.nstep = m.nstep_32 ? 32 : 1 + static_cast<uint32_t>(rng() % (m.end_test ? 31 : 62));
    if (std::bit_width(w.kmax) + w.nstep - 1 <= 61) break;
  }
  w.kmin = 1 + (rng() % 4 == 0 ? 0 : log_uniform(rng, 1, w.kmax + 1) - 1);
  w.nmin = static_cast<uint32_t>(log_uniform(rng, 64, 0xFFFFF000u));
  const uint32_t u = m.nstep_32 ? 2 : 1;
  w.kernel_nstep = w.nstep * u * (1 + static_cast<uint32_t>(rng() % 5));
  uint32_t len = 100 + static_cast<uint32_t>(rng() % 1200);
  // The last call must not end on a repetition boundary.
  while (w.nstep > 1 && (len % w.kernel_nstep) % w.nstep == 0) ++len;
  w.nmax = w.nmin + len;
  w.proth = rng() & 1;
  const uint64_t pmin = std::max(uint64_t{1} << 32, w.kmax << (w.nstep - 1)) + 1;
  while (w.primes.size() < 96) {
    const uint64_t p = log_uniform(rng, pmin, uint64_t{1} << 62) | 1;
    if (p >= pmin && (w.primes.size() % 16 == 15 || ref_is_prime(p))) w.primes.push_back(p);
  }
  return w;
}

// Residues to plant: an odd k near the bounds (or just outside) at a random
// exponent of the walk, often close to the end of the range.
uint64_t planted_residue(std::mt19937_64& rng, const walk_config& w, uint64_t p) {
  const uint64_t choices[] = {w.kmin | 1, w.kmax - !(w.kmax & 1), w.kmax + 1 + (w.kmax & 1),
                              w.kmin >= 3 ? (w.kmin - 2) | 1 : 1, log_uniform(rng, w.kmin, w.kmax + 1) | 1,
                              log_uniform(rng, w.kmin, w.kmax + 1) * 2};
  const uint64_t k = choices[rng() % 6];
  const uint32_t len = w.nmax - w.nmin;
  const uint32_t j = rng() % 2 ? static_cast<uint32_t>(rng() % (len + 70))
                               : len - std::min(len, w.nstep) + static_cast<uint32_t>(rng() % (2 * w.nstep + 1));
  return ref_mulmod(k % p, ref_powmod(2, j, p), p);
}

// Reference flags and residues of one walk from K0 at nmin: one call per
// kernel_nstep values of n, shifting the flag byte where shifts[call] is set.
struct walk_reference {
  uint8_t flag;
  std::vector<uint64_t> k_after; // K after each call
};

walk_reference reference_walk(const walk_config& w, uint64_t p, uint64_t k0, const std::vector<uint32_t>& shifts,
                              uint32_t rep, bool end_test) {
  walk_reference out{0, {}};
  uint32_t f = 0;
  uint64_t k_saved = k0, r = k0;
  uint32_t m = w.nmin; // r = residue at m
  auto hit = [&](uint64_t x) { return (x & 1) && x >= w.kmin && x <= w.kmax; };
  size_t call = 0;
  for (uint32_t N = w.nmin; N < w.nmax; N += w.kernel_nstep, ++call) {
    if (shifts[call]) f <<= 1;
    const uint32_t end = std::min(N + w.kernel_nstep, w.nmax);
    const uint32_t stop = N + (end - N + rep - 1) / rep * rep; // the walk's n after the call
    const uint32_t limit = end_test ? end : N + (end - N + w.nstep - 1) / w.nstep * w.nstep;
    for (; m < stop; ++m) {
      if (m < limit && hit(r)) f |= 1;
      r = (r & 1) ? (r + p) >> 1 : r >> 1;
    }
    if (stop < w.nmax) k_saved = r;
    out.k_after.push_back(k_saved);
    f &= 0xFF;
  }
  out.flag = static_cast<uint8_t>(f);
  return out;
}

void run_walk(const member_row& m, const walk_config& w, std::mt19937_64& rng, int& hits, int& generic_only) {
  const kv_constants c = make_constants(w.kmin, w.kmax, w.nmin, w.nmax, w.nstep, w.kernel_nstep, w.proth);
  batch b(w.primes);
  start_all(c, b);
  for (size_t i = 0; i < b.P.size(); ++i) {
    ASSERT_EQ(b.K[i], ref_residue(b.P[i], w.nmin, w.proth)) << "p=" << b.P[i];
    if (i % 4 != 0) b.K[i] = planted_residue(rng, w, b.P[i]);
  }
  const size_t calls = (w.nmax - w.nmin + w.kernel_nstep - 1) / w.kernel_nstep;
  std::vector<uint32_t> shifts(calls, 0);
  for (size_t j = 1; j < calls; ++j) shifts[j] = rng() % 3 == 0;
  batch g = b;
  const uint32_t rep = m.nstep_32 ? 64 : w.nstep;
  std::vector<walk_reference> refs, grefs;
  for (size_t i = 0; i < b.P.size(); ++i) {
    refs.push_back(reference_walk(w, b.P[i], b.K[i], shifts, rep, m.end_test));
    grefs.push_back(reference_walk(w, b.P[i], b.K[i], shifts, w.nstep, false));
  }
  size_t call = 0;
  for (uint32_t N = w.nmin; N < w.nmax; N += w.kernel_nstep, ++call) {
    check_all(m.kernel, c, b, N, shifts[call]);
    check_all(generic.kernel, c, g, N, shifts[call]);
    for (size_t i = 0; i < b.P.size(); ++i) {
      ASSERT_EQ(b.K[i], refs[i].k_after[call]) << m.name << " p=" << b.P[i] << " call at N=" << N;
      ASSERT_EQ(g.K[i], b.K[i]) << m.name << " vs generic, p=" << b.P[i] << " call at N=" << N;
    }
  }
  for (size_t i = 0; i < b.P.size(); ++i) {
    ASSERT_EQ(b.flags[i], refs[i].flag) << m.name << " p=" << b.P[i] << " K0 planted=" << (i % 4 != 0);
    ASSERT_EQ(g.flags[i], grefs[i].flag) << "generic p=" << b.P[i];
    hits += b.flags[i] != 0;
    generic_only += b.flags[i] != g.flags[i];
  }
}

TEST(CheckKernel, EveryMemberMatchesReferenceOnRandomWalks) {
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  for (const member_row& m : members) {
    int hits = 0, generic_only = 0;
    for (int round = 0; round < 12; ++round) {
      const walk_config w = random_config(rng, m);
      SCOPED_TRACE(testing::Message() << m.name << " kmin=" << w.kmin << " kmax=" << w.kmax << " nmin=" << w.nmin
                                      << " nmax=" << w.nmax << " nstep=" << w.nstep
                                      << " kernel_nstep=" << w.kernel_nstep << " proth=" << w.proth);
      run_walk(m, w, rng, hits, generic_only);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(hits, 100) << m.name;
    if (m.end_test) {
      EXPECT_GT(generic_only, 0) << m.name;
    }
  }
}

// Each member's test of one residue against its definition: odd part q in
// [kmin, kmax], t trailing zeros below nstep, n + t < end where the member
// tests it. Residues of every shape the early rejections treat apart: low
// word 0 (t >= 32), the lowest set bit in the low 24 bits or above them, q
// at and just past the bounds, q above 2^32, and random ones.
template <gpu_kernel member>
void test_against_definition(const member_row& m, std::mt19937_64& rng) {
  const uint64_t kmaxes[] = {1, 3, 0xFFFFFF, 0x1000001, 0x7FFFFFFF, log_uniform(rng, 1, m.kmax_limit) | 1,
                             log_uniform(rng, 1, m.kmax_limit) & ~uint64_t{1}};
  for (uint64_t kmax : kmaxes) {
    if (kmax == 0 || kmax >= m.kmax_limit) continue;
    const uint64_t kmin = kmax > 8 ? kmax / 3 : 1;
    const uint32_t nsteps[] = {m.nstep_32 ? 32u : 1u, m.nstep_32 ? 32u : 31u,
                               m.nstep_32 ? 32u : 1 + static_cast<uint32_t>(rng() % 31)};
    for (uint32_t nstep : nsteps) {
      if (std::bit_width(kmax) + nstep - 1 > 61) continue;
      const kv_constants c = make_constants(kmin, kmax, 100, 5000, nstep, nstep * 4, true);
      std::vector<uint64_t> ks;
      const uint64_t qs[] = {kmin | 1, kmax | 1, kmax - !(kmax & 1), kmax + 2, kmin >= 3 ? (kmin - 2) | 1 : 1,
                             (uint64_t{1} << 32) | 1, (uint64_t{1} << 33) + 3, log_uniform(rng, kmin, kmax + 1) | 1};
      for (uint64_t q : qs)
        for (uint32_t t = 0; t < 40; ++t)
          if (std::bit_width(q) + t <= 62) ks.push_back(q << t);
      for (uint64_t h : {uint64_t{1}, uint64_t{2}, uint64_t{3}, kmax, uint64_t{0x3FFFFFFF}}) ks.push_back(h << 32);
      for (int j = 0; j < 200; ++j) ks.push_back(log_uniform(rng, 1, uint64_t{1} << 62));
      for (uint64_t k : ks) {
        const uint32_t t = static_cast<uint32_t>(std::countr_zero(k));
        const uint64_t q = k >> t;
        for (uint32_t n : {100u, 4990u}) {
          const uint32_t end = 5000;
          const bool want = t < nstep && q >= kmin && q <= kmax && (!m.end_test || n + t < end);
          ASSERT_EQ(kv_kernel::test_residue<member>(c, k, n, end, nstep), want ? 1u : 0u)
              << m.name << " k=" << k << " kmin=" << kmin << " kmax=" << kmax << " nstep=" << nstep << " n=" << n;
        }
      }
    }
  }
}

TEST(CheckKernel, EachMembersTestAgainstItsDefinition) {
  std::mt19937_64 rng(random_seed + 5);
  test_against_definition<kern_d_check_more_ns>(members[0], rng);
  test_against_definition<kern_d_check_more_ns_small_kmax>(members[1], rng);
  test_against_definition<kern_d_check_more_ns_32>(members[2], rng);
  test_against_definition<kern_d_check_more_ns_24>(members[3], rng);
  test_against_definition<kern_d_check_more_ns_32_24>(members[4], rng);
  test_against_definition<kern_d_check_more_ns_small_kmax_fermi>(members[5], rng);
  test_against_definition<kern_d_check_more_ns_32_fermi>(members[6], rng);
}

// ---- d_check_short_ns: every n of a short range ------------------------------

// The launch walk of one batch with the short member, against the reference:
// each call's bit is set when some n of [N, end) has R(n) odd and in
// [kmin, kmax]; a shift before every second call moves the earlier bits up.
// K after each call is R(end) while end < nmax, and stays put at nmax.
struct short_row {
  const char* what;
  uint64_t pmin;       // the first 48 primes from here, plus p_62
  uint64_t kmin, kmax; // kmax < pmin
  uint32_t nmin, nmax, kernel_nstep;
};

TEST(ShortKernel, EveryNOfTheRangeAgainstTheReference) {
  const uint64_t two32 = uint64_t{1} << 32, two62 = uint64_t{1} << 62;
  const short_row rows[] = {
      {"one n, just above 2^32, kmax 2^31", two32 + 1, 1, uint64_t{1} << 31, 64, 65, 72},
      {"one n, near 2^62, k up to 2^60", two62 - (uint64_t{1} << 24), 1, uint64_t{1} << 60, 5000, 5001, 72},
      {"k window 3*2^36 ending at pmin - 1", two62 - (uint64_t{1} << 20), two62 - (uint64_t{1} << 20) - 3 * (uint64_t{1} << 36),
       two62 - (uint64_t{1} << 20) - 1, 100, 130, 7},
      {"top of the n range, calls not on a multiple", uint64_t{1} << 40, 1, (uint64_t{1} << 39) + 1, 0x7FFFFFFF - 40,
       0x7FFFFFFF, 9},
      {"range of 8 n in one call, kmin = kmax", uint64_t{1} << 50, 0, 0, 777, 785, 72},
  };
  int hits = 0, misses = 0;
  for (const short_row& r : rows) {
    std::vector<uint64_t> primes = ref_primes_from(r.pmin, 48);
    primes.push_back(p_62);
    for (bool proth : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.what << (proth ? " Proth" : " Riesel"));
      uint64_t kmin = r.kmin, kmax = r.kmax;
      if (kmax == 0) { // the odd residue of the first prime at nmin + 5, alone
        kmin = kmax = ref_residue(primes[0], r.nmin + 5, proth);
        if ((kmin & 1) == 0) kmin = kmax = ref_residue(primes[0], r.nmin + 6, proth);
        ASSERT_EQ(kmin & 1, 1u);
      }
      kv_constants c = make_constants(kmin, kmax, r.nmin, r.nmax, 1, r.kernel_nstep, proth);
      batch b(primes);
      start_all(c, b);
      std::vector<uint32_t> want(primes.size(), 0);
      std::vector<uint64_t> k_want(b.K);
      uint32_t call = 0;
      for (uint64_t N = r.nmin; N < r.nmax; N += r.kernel_nstep, ++call) {
        const uint32_t shift = call % 2;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(N + r.kernel_nstep, r.nmax));
        for (uint32_t i = 0; i < b.P.size(); ++i)
          d_check_short_ns_body(c, i, b.P.data(), b.K.data(), static_cast<uint32_t>(N), b.flags.data(), shift);
        for (size_t i = 0; i < primes.size(); ++i) {
          if (shift) want[i] <<= 1;
          bool hit = false;
          for (uint32_t n = static_cast<uint32_t>(N); n < end; ++n) {
            const uint64_t k = ref_residue(primes[i], n, proth);
            hit |= (k & 1) && k >= kmin && k <= kmax;
          }
          want[i] |= hit ? 1 : 0;
          hits += hit, misses += !hit;
          if (end < r.nmax) k_want[i] = ref_residue(primes[i], end, proth);
          ASSERT_EQ(b.flags[i], static_cast<uint8_t>(want[i])) << "p=" << primes[i] << " N=" << N;
          ASSERT_EQ(b.K[i], k_want[i]) << "p=" << primes[i] << " N=" << N;
        }
      }
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_GT(misses, 100);
}

TEST(ShortKernel, KnownFactorsAndTheBoundsOfK) {
  // 3*2^64+1, 13*2^65+1 (PARI/GP): R(64) = 3 and R(65) = 13, R(64) = 26 even.
  const struct { uint64_t p; uint32_t n; uint64_t kmin, kmax; uint8_t want; } rows[] = {
      {284512450432261ull, 64, 3, 3, 1},   {284512450432261ull, 64, 1, 1, 0},  {284512450432261ull, 64, 5, 99, 0},
      {698130052280128591ull, 64, 1, 26, 0}, // 26 is even: found as 13 at n = 65 only
      {698130052280128591ull, 65, 13, 13, 1}, {698130052280128591ull, 65, 15, 1001, 0}};
  for (const auto& r : rows) {
    const kv_constants c = make_constants(r.kmin, r.kmax, r.n, r.n + 1, 1, 72, true);
    batch b({r.p});
    start_all(c, b);
    const uint64_t k0 = b.K[0];
    d_check_short_ns_body(c, 0, b.P.data(), b.K.data(), r.n, b.flags.data(), 0);
    EXPECT_EQ(b.flags[0], r.want) << "p=" << r.p << " n=" << r.n << " kmin=" << r.kmin << " kmax=" << r.kmax;
    EXPECT_EQ(b.K[0], k0) << "K is kept when the call reaches nmax";
  }
}

} // namespace
