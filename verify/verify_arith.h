// The verifier's own 64-bit arithmetic, kept apart from the sieve's so that a
// fault in one is not repeated by the other. Montgomery form with R = 2^64 for
// odd moduli 3 <= m < 2^63: x stands for x*R mod m, and
// redc(t) = (t + (t*minv mod R)*m) / R with minv = -m^-1 mod 2^64 is below 2m
// for t < m*R. Primality is deterministic Miller-Rabin below 2^64 with the
// seven bases of Jim Sinclair.
#pragma once
#include <cstdint>

struct verify_modulus {
  uint64_t m;    // odd, 3 <= m < 2^63
  uint64_t minv; // -m^-1 mod 2^64
  uint64_t one;  // R mod m: 1 in Montgomery form
  uint64_t r2;   // R^2 mod m: turns a plain residue into Montgomery form
};

// m^-1 mod 2^64 by Newton's iteration: x = m is right to 3 bits (m*m = 1 mod 8
// for odd m) and each step doubles the bits, so five steps give 96.
inline uint64_t verify_inverse_2_64(uint64_t m) {
  uint64_t x = m;
  for (int i = 0; i < 5; ++i) x *= 2 - m * x;
  return x;
}

inline verify_modulus verify_modulus_of(uint64_t m) {
  verify_modulus v;
  v.m = m;
  v.minv = 0 - verify_inverse_2_64(m);
  v.one = (0 - m) % m; // 2^64 - m = 2^64 mod m
  v.r2 = static_cast<uint64_t>(static_cast<unsigned __int128>(v.one) * v.one % m);
  return v;
}

// a*b/R mod m for a, b < m: t + u*m < m^2 + 2^64*m < 2^128 as m < 2^63.
inline uint64_t verify_mul(uint64_t a, uint64_t b, const verify_modulus& v) {
  const unsigned __int128 t = static_cast<unsigned __int128>(a) * b;
  const uint64_t u = static_cast<uint64_t>(t) * v.minv;
  const uint64_t r = static_cast<uint64_t>((t + static_cast<unsigned __int128>(u) * v.m) >> 64);
  return r >= v.m ? r - v.m : r;
}

inline uint64_t verify_to_mont(uint64_t x, const verify_modulus& v) { return verify_mul(x % v.m, v.r2, v); }

// (k mod m) * 2^n mod m, a plain residue: 2^n by left-to-right binary
// exponentiation (square, then double for a set bit), in Montgomery form.
inline uint64_t verify_k_times_2_pow(uint64_t k, uint32_t n, const verify_modulus& v) {
  uint64_t x = v.one;
  for (int b = 31; b >= 0; --b) {
    x = verify_mul(x, x, v);
    if ((n >> b) & 1) {
      x <<= 1; // x < m < 2^63: no overflow
      if (x >= v.m) x -= v.m;
    }
  }
  // (2^n*R) * k / R: one product with the plain k leaves Montgomery form.
  return verify_mul(x, k % v.m, v);
}

// Whether a is a strong probable-prime base for odd m = d*2^s + 1.
inline bool verify_strong_probable_prime(uint64_t a, uint64_t d, int s, const verify_modulus& v) {
  const uint64_t minus_one = v.m - v.one;
  uint64_t base = verify_to_mont(a, v);
  if (base == 0) return true; // a multiple of m says nothing
  uint64_t x = v.one;
  for (uint64_t e = d; e; e >>= 1) {
    if (e & 1) x = verify_mul(x, base, v);
    base = verify_mul(base, base, v);
  }
  if (x == v.one || x == minus_one) return true;
  for (int i = 1; i < s; ++i) {
    x = verify_mul(x, x, v);
    if (x == minus_one) return true;
    if (x == v.one) return false;
  }
  return false;
}

// Deterministic for every m below 2^63 (the bases are proven below 2^64);
// m must be below 2^63.
// Small primes by trial division first: it settles small m and rejects most
// composites at once.
inline bool verify_is_prime(uint64_t m) {
  if (m < 2) return false;
  static constexpr uint32_t small[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
  for (uint32_t q : small)
    if (m % q == 0) return m == q;
  if (m < 59 * 59) return true;
  if (m >> 63) return false; // outside the Montgomery bound: callers pass p < 2^62
  uint64_t d = m - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, ++s;
  const verify_modulus v = verify_modulus_of(m);
  static constexpr uint64_t bases[] = {2, 325, 9375, 28178, 450775, 9780504, 1795265022};
  for (uint64_t a : bases)
    if (!verify_strong_probable_prime(a, d, s, v)) return false;
  return true;
}
