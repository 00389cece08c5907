// CPU modular arithmetic against plain 128-bit references: b^e mod p by
// square-and-multiply, 2^-n = ((p+1)/2)^n mod p, and k*2^n+sign mod q16.
// Fixed edge values first, then a seeded random batch of moduli 2^32 < p < 2^62.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "search/cpu_arith.h"
#include "tests/support/brute_force.h"

namespace {

constexpr uint64_t random_seed = 0x6b76617269746831ull;

uint64_t ref_pow2_inverse(uint64_t p, uint64_t n) { return ref_powmod((p + 1) / 2, n, p); }

// Moduli spread over every bit length from 33 to 62: primes, and a few odd
// numbers (the filler of partial batches is an odd multiple of 3).
std::vector<uint64_t> random_moduli(std::mt19937_64& rng, int count) {
  std::vector<uint64_t> out;
  while (static_cast<int>(out.size()) < count) {
    const int bits = 33 + static_cast<int>(rng() % 30);
    uint64_t p = (rng() >> (64 - bits)) | (uint64_t{1} << (bits - 1)) | 1;
    if (p >= (uint64_t{1} << 62) || p <= (uint64_t{1} << 32)) continue;
    if (out.size() % 8 == 7 || ref_is_prime(p)) out.push_back(p);
  }
  out.push_back(4294967311ull);                      // 2^32 + 15, least prime above 2^32
  out.push_back((uint64_t{1} << 62) - 57);           // greatest prime below 2^62
  out.push_back(3 * (((uint64_t{1} << 62) - 1) / 3)); // odd multiple of 3 near 2^62
  return out;
}

uint64_t q_of(uint64_t p) { return 0 - inverse_mod_2_64(p); }

// The four 32-bit partial products, written out independently.
uint64_t mul_hi_by_halves(uint64_t a, uint64_t b) {
  const uint64_t al = a & 0xFFFFFFFF, ah = a >> 32, bl = b & 0xFFFFFFFF, bh = b >> 32;
  const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFF) + (hl & 0xFFFFFFFF);
  return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

TEST(CpuArith, Ilog2) {
  const struct { uint64_t x; int want; } rows[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {64, 6}, {127, 6}, {(uint64_t{1} << 62) - 1, 61},
      {uint64_t{1} << 62, 62}, {~uint64_t{0}, 63}};
  for (const auto& r : rows) EXPECT_EQ(ilog2(r.x), r.want) << "x=" << r.x;
}

TEST(CpuArith, MulHiMatchesPartialProducts) {
  std::mt19937_64 rng(random_seed);
  const uint64_t edges[] = {0, 1, 0xFFFFFFFF, uint64_t{1} << 32, ~uint64_t{0}, ~uint64_t{0} - 1};
  for (uint64_t a : edges)
    for (uint64_t b : edges) EXPECT_EQ(mul_hi_64(a, b), mul_hi_by_halves(a, b)) << a << " " << b;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t a = rng(), b = rng();
    ASSERT_EQ(mul_hi_64(a, b), mul_hi_by_halves(a, b)) << a << " " << b;
  }
}

TEST(CpuArith, InverseModTwo64) {
  std::mt19937_64 rng(random_seed);
  std::vector<uint64_t> odd = {1, 3, 4294967311ull, (uint64_t{1} << 62) - 57, ~uint64_t{0}};
  for (int i = 0; i < 1000; ++i) odd.push_back(rng() | 1);
  for (uint64_t p : odd) EXPECT_EQ(p * inverse_mod_2_64(p), 1u) << "p=" << p;
}

TEST(CpuArith, Pow2StartExamples) {
  const struct { uint32_t n; uint64_t r0; int32_t bbits; } rows[] = {
      {64, uint64_t{1} << 32, 0},  // t = 32
      {100, uint64_t{1} << 14, 0}, // t = 50
      {127, 2, 0},                 // t = 63
      {128, uint64_t{1} << 32, 1}, // t = 32, one bit below
      {0x7FFFFFFF, 2, 24},         // t = 63, L = 30
      {0xFFFFFFFF, 2, 25}};
  for (const auto& r : rows) {
    const pow2_start_value s = pow2_start(r.n);
    EXPECT_EQ(s.r0, r.r0) << "n=" << r.n;
    EXPECT_EQ(s.bbits, r.bbits) << "n=" << r.n;
  }
}

TEST(CpuArith, SmallPrimePow2InverseEveryPrime) {
  // Every prime 11 <= q16 < 2^15; n = 8 has no loop pass and, for q16 < 256,
  // brings 2^8 below q16 first.
  const uint32_t ns[] = {8, 9, 15, 16, 17, 31, 64, 100, 1000, 65537, 0x7FFFFFFF, 0xFFFFFFFF};
  int primes = 0;
  for (uint32_t q = 11; q < (1u << 15); q += 2) {
    if (!ref_is_prime(q)) continue;
    ++primes;
    for (uint32_t n : ns) ASSERT_EQ(pow2_inverse_16(q, n), ref_pow2_inverse(q, n)) << "q16=" << q << " n=" << n;
  }
  EXPECT_GT(primes, 3500);
}

TEST(CpuArith, SmallPrimeDividesMatchesDirectRemainder) {
  std::mt19937_64 rng(random_seed);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed));
  std::vector<uint32_t> q16s;
  for (uint32_t q = 11; q < (1u << 15); q += 2)
    if (ref_is_prime(q)) q16s.push_back(q);
  int divides = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t q = q16s[rng() % q16s.size()];
    const uint32_t n = 8 + static_cast<uint32_t>(rng() % 100000);
    const int sign = (i & 1) ? 1 : -1;
    uint64_t k = rng() >> (rng() % 64);
    // Half the rows are made divisible, so both answers are well exercised.
    if (i & 2) {
      const uint64_t r = ref_pow2_inverse(q, n);
      const uint64_t want = sign == 1 ? (q - r) % q : r;
      k = k - k % q + want;
    }
    const uint64_t direct = (ref_mulmod(k % q, ref_powmod(2, n, q), q) + (sign == 1 ? 1 : q - 1)) % q;
    const bool want = direct == 0;
    divides += want;
    ASSERT_EQ(small_prime_divides(q, k, n, sign), want) << "q16=" << q << " k=" << k << " n=" << n << " sign=" << sign;
  }
  EXPECT_GT(divides, 5000);
}

TEST(CpuArith, RandomModuliEveryStep) {
  std::mt19937_64 rng(random_seed + 1);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 1));
  for (uint64_t p : random_moduli(rng, 200)) {
    const uint64_t q = q_of(p);
    ASSERT_EQ(p * q, ~uint64_t{0}) << "p=" << p; // p*q = -1 mod 2^64
    const uint64_t r64 = ref_pow2_inverse(p, 64);
    for (int i = 0; i < 4; ++i) {
      const uint64_t a = 1 + rng() % (p - 1), b = 1 + rng() % (p - 1);
      ASSERT_EQ(mont_mul(a, b, p, q), ref_mulmod(ref_mulmod(a, b, p), r64, p)) << "p=" << p << " a=" << a << " b=" << b;
    }
    // u = p - 1 stands for -1, a residue of the kind the search steps.
    const uint64_t us[] = {1 + rng() % (p - 1), p - 1, 1};
    for (uint64_t u : us) {
      for (uint32_t s = 1; s <= 62; ++s) {
        const uint64_t want = ref_mulmod(u, ref_pow2_inverse(p, s), p);
        ASSERT_EQ(step_wide(u, p, q, s), want) << "p=" << p << " u=" << u << " nstep=" << s;
        if (s <= 32) {
          ASSERT_EQ(step_narrow(u, p, q, s), want) << "p=" << p << " u=" << u << " nstep=" << s;
        }
      }
    }
    EXPECT_EQ(step_wide(0, p, q, 20), 0u) << "p=" << p;
    EXPECT_EQ(step_narrow(0, p, q, 20), 0u) << "p=" << p;
  }
}

TEST(CpuArith, Pow2InverseRandomExponents) {
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  for (uint64_t p : random_moduli(rng, 200)) {
    const uint64_t q = q_of(p);
    std::vector<uint32_t> ns = {64, 65, 100, 127, 128, 0x7FFFFFFF, 0xFFFFFFFF};
    for (int i = 0; i < 8; ++i) ns.push_back(64 + static_cast<uint32_t>(rng() >> (33 + rng() % 26)));
    for (uint32_t n : ns) {
      const pow2_start_value s = pow2_start(n);
      ASSERT_EQ(pow2_inverse(p, q, n, s.r0, s.bbits), ref_pow2_inverse(p, n)) << "p=" << p << " n=" << n;
    }
  }
}

} // namespace
