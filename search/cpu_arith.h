// CPU modular arithmetic for single primes, the same formulas as the kernels.
// Montgomery form with R = 2^64: x stands for x*2^-64 mod p; q = -p^-1 mod 2^64.
// Moduli are odd with 2^32 < p < 2^62, so no sum below overflows 64 bits.
// Dividing by 2^s is one REDC: (u + m*p)/2^s is exact for m = -u*p^-1 mod 2^s.
// Small primes 11 <= q16 < 2^15 use the same scheme with R = 2^16.
#pragma once
#include <cstdint>

// floor(log2 x), 0 for x = 0 and x = 1.
inline int ilog2(uint64_t x) {
  int l = 0;
  while (x >>= 1) ++l;
  return l;
}

// High half of the 128-bit product; the compiler's wide type gives the same
// result as the four 32-bit partial products and is one instruction on x86-64.
inline uint64_t mul_hi_64(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// p^-1 mod 2^64 for odd p. (3p) XOR 2 is right to 5 bits and each Newton step
// doubles that: three steps on the low 32 bits reach 40 bits, one 64-bit step
// finishes.
inline uint64_t inverse_mod_2_64(uint64_t p) {
  const uint64_t p_lo = static_cast<uint32_t>(p);
  uint64_t x = (3 * p) ^ 2;
  for (int i = 0; i < 3; ++i) {
    const uint64_t x_lo = static_cast<uint32_t>(x);
    x = 2 * x - static_cast<uint32_t>(x_lo * x_lo * p_lo);
  }
  return x * (2 - p * x);
}

// a*b*2^-64 mod p in [0, p]. The carry of tL + lo64(m*p) is exactly 1 when
// m is not 0, since the sum is then 2^64.
inline uint64_t mont_mul(uint64_t a, uint64_t b, uint64_t p, uint64_t q) {
  const unsigned __int128 t = static_cast<unsigned __int128>(a) * b;
  const uint64_t m = static_cast<uint64_t>(t) * q;
  uint64_t r = static_cast<uint64_t>(t >> 64) + mul_hi_64(m, p) + (m != 0 ? 1 : 0);
  if (r > p) r -= p;
  return r;
}

struct pow2_start_value {
  uint64_t r0;   // 2^(64-t), the Montgomery form of 2^-t (t = top six bits of n)
  int32_t bbits; // number of bits of n below those six
};

// For n >= 64: t = n >> (L-5) lies in 32..63, so r0 <= 2^32 < p.
inline pow2_start_value pow2_start(uint32_t n) {
  const int l = ilog2(n);
  const uint32_t t = n >> (l - 5);
  return {uint64_t{1} << (64 - t), l - 6};
}

// 2^-n mod p in [0, p): square once per remaining bit of n (doubling the
// exponent of 2^-1) and halve when the bit is set (adding one).
inline uint64_t pow2_inverse(uint64_t p, uint64_t q, uint32_t n, uint64_t r0, int32_t bbits) {
  uint64_t x = r0;
  for (int32_t b = bbits; b >= 0; --b) {
    x = mont_mul(x, x, p, q);
    if ((n >> b) & 1u) x = (x & 1) ? (x + p) >> 1 : x >> 1;
  }
  const uint64_t m = x * q;
  uint64_t r = mul_hi_64(m, p) + (m != 0 ? 1 : 0);
  if (r > p) r -= p;
  return r;
}

// u*2^-nstep mod p for 1 <= nstep <= 62 and u in [0, p]: the low nstep bits
// of u*q are the REDC multiplier, moved to the top of the word.
inline uint64_t step_wide(uint64_t u, uint64_t p, uint64_t q, uint32_t nstep) {
  const uint64_t v = (u * q) << (64 - nstep);
  uint64_t r = (u >> nstep) + mul_hi_64(v, p) + (v != 0 ? 1 : 0);
  if (r > p) r -= p;
  return r;
}

// The same value for nstep <= 32 with 32x32-bit products only:
// M*p/2^nstep = d32*hi(p) + hi32(d32*lo(p)) with d32 = M << (32 - nstep).
inline uint64_t step_narrow(uint64_t u, uint64_t p, uint64_t q, uint32_t nstep) {
  const uint32_t w32 = static_cast<uint32_t>(u) * static_cast<uint32_t>(q);
  const uint32_t d32 = w32 << (32 - nstep);
  const uint64_t p_hi = p >> 32;
  const uint64_t p_lo = static_cast<uint32_t>(p);
  uint64_t r = (u >> nstep) + d32 * p_hi + ((d32 * p_lo) >> 32) + (d32 != 0 ? 1 : 0);
  if (r > p) r -= p;
  return r;
}

// 2^-n mod q16 for n >= 8, Montgomery with R = 2^16; every product stays
// below 2^32 because q16 < 2^15.
inline uint32_t pow2_inverse_16(uint32_t q16, uint32_t n) {
  uint32_t h = (3 * q16) ^ 2;
  h = 2 * h - q16 * h * h;
  h = 2 * h - q16 * h * h;
  const uint32_t qn = (0u - h * (2 - h * q16)) & 0xFFFFu;
  const int l = ilog2(n);
  // x = 2^(16-t4) is the Montgomery form of 2^-t4, t4 = top four bits of n.
  const uint32_t t4 = n >> (l - 3);
  uint32_t x = 1u << (16 - t4);
  if (x >= q16) x %= q16;
  for (int b = l - 4; b >= 0; --b) {
    const uint32_t s = x * x;
    const uint32_t m = ((s & 0xFFFFu) * qn) & 0xFFFFu;
    x = (s >> 16) + ((m * q16) >> 16) + (m != 0 ? 1 : 0);
    if (x > q16) x -= q16;
    if ((n >> b) & 1u) x = (x & 1) ? (x + q16) >> 1 : x >> 1;
  }
  const uint32_t m = (x * qn) & 0xFFFFu;
  uint32_t r = ((m * q16) >> 16) + (m != 0 ? 1 : 0);
  if (r > q16) r -= q16;
  return r;
}

// q16 | k*2^n+sign exactly when k = -2^-n (sign +1) or 2^-n (sign -1) mod q16.
inline bool small_prime_divides(uint32_t q16, uint64_t k, uint32_t n, int sign) {
  const uint32_t r = pow2_inverse_16(q16, n);
  const uint32_t want = sign == 1 ? q16 - r : r;
  return k % q16 == want;
}
