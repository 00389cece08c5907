// Per-prime kernel bodies shared by the CUDA wrappers and the host backend.
// R(n) = -2^-n mod p (Proth) or 2^-n mod p (Riesel); p divides k*2^n+sign
// exactly when k = R(n) mod p, and R(n+s) = R(n)*2^-s mod p (one REDC step).
// Every modulus is odd with 2^32 < p < 2^62, so no sum below overflows.
#pragma once
#include <cstdint>
#ifndef __CUDA_ARCH__
#include <bit>
#endif

#include "gpu/kernels/kernel_constants.h"
#include "gpu/runtime.h"

namespace kv_kernel {

// Smallest primitives: the only places with device-specific code.
KV_HD uint64_t mul_hi(uint64_t a, uint64_t b) {
#ifdef __CUDA_ARCH__
  return __umul64hi(a, b);
#else
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
#endif
}

KV_HD uint32_t mul_hi_32(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
  return __umulhi(a, b);
#else
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
#endif
}

// Bits 16..47 of the 48-bit product of the low 24 bits of a and b.
KV_HD uint32_t mul24_hi(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
  uint32_t r;
  asm("mul24.hi.u32 %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));
  return r;
#else
  return static_cast<uint32_t>((static_cast<uint64_t>(a & 0xFFFFFFu) * (b & 0xFFFFFFu)) >> 16);
#endif
}

KV_HD uint32_t float_bits(float f) {
#ifdef __CUDA_ARCH__
  return __float_as_uint(f);
#else
  return std::bit_cast<uint32_t>(f);
#endif
}

// p^-1 mod 2^64 by Newton's x <- x*(2 - p*x): (3p) XOR 2 is right to 5 bits,
// three 32-bit steps give 40 > 32 bits, one 64-bit step finishes.
KV_HD uint64_t pinv(uint64_t p) {
  const uint32_t p32 = static_cast<uint32_t>(p);
  uint32_t x = static_cast<uint32_t>(3 * p) ^ 2u;
  x *= 2u - p32 * x;
  x *= 2u - p32 * x;
  x *= 2u - p32 * x;
  uint64_t y = x;
  y *= 2 - p * y;
  return y;
}

// Montgomery square with R = 2^64; ps = -p^-1 mod 2^64; result in [0, p].
KV_HD uint64_t mont_sqr(uint64_t x, uint64_t p, uint64_t ps) {
  const uint64_t t_lo = x * x;
  const uint64_t t_hi = mul_hi(x, x);
  const uint64_t m = t_lo * ps;
  const uint64_t t = t_hi + mul_hi(m, p) + (m != 0 ? 1 : 0);
  return t <= p ? t : t - p;
}

// Montgomery form of X/2: x+p stays below 2^63 because p < 2^62.
KV_HD uint64_t mont_half(uint64_t x, uint64_t p) { return ((x & 1) ? x + p : x) >> 1; }

// x*2^-64 mod p for x not 0 mod p: the low product is then never 0, so its
// carry into the high half is always 1.
KV_HD uint64_t mont_out(uint64_t x, uint64_t p, uint64_t ps) {
  const uint64_t h = mul_hi(x * ps, p) + 1;
  return h <= p ? h : h - p;
}

// k*2^-s mod p for k in [0, p], 64-bit form; mont_nstep = 64 - s moves the
// low s bits of k*ps (the REDC multiplier M) to the top of the word.
KV_HD uint64_t redc_step(uint64_t k, uint64_t p, uint64_t ps, uint32_t s, uint32_t mont_nstep) {
  const uint64_t m = (k * ps) << mont_nstep;
  const uint64_t t = (k >> s) + mul_hi(m, p) + (m != 0 ? 1 : 0);
  return t <= p ? t : t - p;
}

// The same step with 32x32-bit products, for s <= 32; small_shift = 32 - s.
// M*p/2^s = m*hi(p) + hi32(m*lo(p)) with m = M << (32 - s).
KV_HD uint64_t redc_step_32(uint64_t k, uint64_t p, uint64_t ps, uint32_t s, uint32_t small_shift) {
  const uint32_t m = (static_cast<uint32_t>(k) * static_cast<uint32_t>(ps)) << small_shift;
  k = (k >> s) + ((m != 0 ? 1u : 0u) + mul_hi_32(m, static_cast<uint32_t>(p)));
  k += static_cast<uint64_t>(m) * static_cast<uint32_t>(p >> 32);
  return k > p ? k - p : k;
}

// Trailing zero bits of k from the exponent of an exact float power of two
// (k = 0 gives 31; residues are never 0).
KV_HD uint32_t low_bit_index(uint64_t k) {
  const uint32_t lo = static_cast<uint32_t>(k);
  if (lo != 0) {
    const uint32_t b = lo & (0u - lo);
    return (float_bits(static_cast<float>(b)) >> 23) - 127;
  }
  const uint32_t hi = static_cast<uint32_t>(k >> 32);
  const uint32_t b = hi & (0u - hi);
  const uint32_t c = b != 0 ? 158 - (float_bits(static_cast<float>(b)) >> 23) : 32;
  return 63 - c;
}

enum rejection_rule { reject_none, reject_24, reject_32 };

// How the check members differ; chosen per launch by the host.
struct member_traits {
  bool narrow;      // 32-bit step and 32-bit kmax comparison (kmax < 2^31)
  bool two_steps;   // nstep = 32: two steps per repetition
  bool end_test;    // refuses hits with n + t >= end
  rejection_rule rule;
};

KV_HD constexpr member_traits traits_of(gpu_kernel m) {
  switch (m) {
  case kern_d_check_more_ns_small_kmax: return {true, false, true, reject_none};
  case kern_d_check_more_ns_32: return {true, true, true, reject_none};
  case kern_d_check_more_ns_24: return {true, false, true, reject_24};
  case kern_d_check_more_ns_32_24: return {true, true, true, reject_24};
  case kern_d_check_more_ns_small_kmax_fermi: return {true, false, true, reject_32};
  case kern_d_check_more_ns_32_fermi: return {true, true, true, reject_32};
  default: return {false, false, false, reject_none};
  }
}

// 1 when k = R(n) has odd part q in [kmin, kmax] with t = trailing zeros
// below nstep (and n + t < end where the member tests it), else 0.
template <gpu_kernel member>
KV_HD uint32_t test_residue(const kv_constants& c, uint64_t k, uint32_t n, uint32_t end, uint32_t nstep) {
  constexpr member_traits tr = traits_of(member);
  if constexpr (!tr.narrow) {
    const uint32_t t = low_bit_index(k);
    const uint64_t q = k >> t;
    return (t < nstep && q >= c.kmin && q <= c.kmax) ? 1u : 0u;
  } else {
    const uint32_t lo = static_cast<uint32_t>(k);
    const uint32_t hi = static_cast<uint32_t>(k >> 32);
    const uint32_t kmax_lo = static_cast<uint32_t>(c.kmax);
    // q = k/2^t <= kmax needs k <= kmax*2^t, so hi(k) <= (kmax*2^t) >> 32;
    // the 24-bit bound is that product >> 16, weaker and as safe.
    if constexpr (tr.rule == reject_32) {
      if (lo != 0 && hi > mul_hi_32(kmax_lo, lo & (0u - lo))) return 0;
    } else if constexpr (tr.rule == reject_24) {
      if ((lo & 0xFFFFFFu) != 0 && hi > mul24_hi(kmax_lo, lo & (0u - lo))) return 0;
    }
    const uint32_t t = low_bit_index(k);
    const uint32_t q_hi = t < 32 ? hi >> t : 0;
    if (q_hi != 0) return 0;
    const uint64_t q = k >> t;
    return (t < nstep && static_cast<uint32_t>(q) <= kmax_lo && q >= c.kmin && n + t < end) ? 1u : 0u;
  }
}

} // namespace kv_kernel

// i = thread index = (block index & 0xFFFF) * 128 + thread index in block.
// Writes Ps[i] = -p^-1 and K[i] = R(nmin), zeroes the flag byte; with
// nmax <= nmin only the flag byte is written.
KV_HD void d_start_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, uint64_t* Ps, uint64_t* K,
                           uint8_t* factor_found_arr) {
  using namespace kv_kernel;
  const uint64_t p = P[i];
  const uint64_t ps = 0 - pinv(p);
  // r0 is the Montgomery form of 2^-t for the top six bits t of nmin; each
  // square doubles the exponent, each halving adds one bit of nmin.
  uint64_t x = c.r0;
  for (int32_t j = c.bbits; j >= 0; --j) {
    x = mont_sqr(x, p, ps);
    if ((c.nmin >> j) & 1u) x = mont_half(x, p);
  }
  factor_found_arr[i] = 0;
  if (c.nmax <= c.nmin) return;
  Ps[i] = ps;
  const uint64_t r = mont_out(x, p, ps);
  K[i] = c.search_proth != 0 ? p - r : r;
}

// Walks K[i] = R(N) over [N, min(N + kernel_nstep, nmax)) in steps of nstep,
// setting bit 0 of the flag byte on a hit; shift = 1 starts a new subsection
// bit. K[i] is rewritten only when the walk stops below nmax.
template <gpu_kernel member>
KV_HD void d_check_more_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, const uint64_t* Ps, uint64_t* K,
                                uint32_t N, uint8_t* factor_found_arr, uint32_t shift) {
  using namespace kv_kernel;
  constexpr member_traits tr = traits_of(member);
  static_assert(member != kern_d_start_ns, "d_start_ns is not a check member");
  uint64_t k = K[i];
  uint32_t f = factor_found_arr[i];
  if (shift == 1) f <<= 1;
  const uint64_t p = P[i];
  const uint64_t ps = Ps[i];
  uint32_t end = N + c.kernel_nstep;
  if (end > c.nmax) end = c.nmax;
  uint32_t n = N;
  if constexpr (tr.two_steps) {
    // nstep is 32 here: constant shifts, and half the loop overhead.
    do {
      f |= test_residue<member>(c, k, n, end, 32);
      k = redc_step_32(k, p, ps, 32, 0);
      f |= test_residue<member>(c, k, n + 32, end, 32);
      k = redc_step_32(k, p, ps, 32, 0);
      n += 64;
    } while (n < end);
  } else {
    const uint32_t nstep = c.nstep;
    do {
      f |= test_residue<member>(c, k, n, end, nstep);
      if constexpr (tr.narrow)
        k = redc_step_32(k, p, ps, nstep, c.mont_nstep_small);
      else
        k = redc_step(k, p, ps, nstep, c.mont_nstep);
      n += nstep;
    } while (n < end);
  }
  factor_found_arr[i] = static_cast<uint8_t>(f);
  if (n < c.nmax) K[i] = k;
}

// The member of short n ranges, where no stepping by nstep fits: every n of
// [N, min(N + kernel_nstep, nmax)) is tested on its own, stepping the residue
// by R(n+1) = R(n)*2^-1 mod p (one halving, as R(n) in [0, p]). Every k of
// the range is below p, so R(n) is the k itself: a hit is an odd R(n) in
// [kmin, kmax] (only odd k, as the stepping members find an even multiplier
// as its odd part at a larger n). Bit 0 of the flag byte and K[i] as in
// d_check_more_ns_body; Ps is not read.
KV_HD void d_check_short_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, uint64_t* K, uint32_t N,
                                 uint8_t* factor_found_arr, uint32_t shift) {
  uint64_t k = K[i];
  uint32_t f = factor_found_arr[i];
  if (shift == 1) f <<= 1;
  const uint64_t p = P[i];
  uint32_t end = N + c.kernel_nstep;
  if (end > c.nmax) end = c.nmax;
  uint32_t n = N;
  do {
    f |= ((k & 1) != 0 && k >= c.kmin && k <= c.kmax) ? 1u : 0u;
    k = kv_kernel::mont_half(k, p);
    ++n;
  } while (n < end);
  factor_found_arr[i] = static_cast<uint8_t>(f);
  if (n < c.nmax) K[i] = k;
}
