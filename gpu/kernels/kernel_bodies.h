// The per-prime kernel bodies, the one source of every backend: written in a
// C subset that OpenCL C 1.2, CUDA C++ and host C++ all accept (types and
// primitives from kernel_dialect.h). The CUDA wrappers, the host backend's
// plain path and the OpenCL kernels run these functions; the host fast paths
// are held to them by the tests.
// R(n) = -2^-n mod p (Proth) or 2^-n mod p (Riesel); p divides k*2^n+sign
// exactly when k = R(n) mod p, and R(n+s) = R(n)*2^-s mod p (one REDC step).
// Every modulus is odd with 2^32 < p < 2^62, so no sum below overflows.
#ifndef KV_KERNEL_BODIES_H
#define KV_KERNEL_BODIES_H
#include "gpu/kernels/kernel_constants.h"
#include "gpu/kernels/kernel_dialect.h"

#define KV_CAT2(a, b) a##b
#define KV_CAT(a, b) KV_CAT2(a, b)

// p^-1 mod 2^64 by Newton's x <- x*(2 - p*x): (3p) XOR 2 is right to 5 bits,
// three 32-bit steps give 40 > 32 bits, one 64-bit step finishes.
KV_FN kv_u64 kv_pinv(kv_u64 p) {
  const kv_u32 p32 = (kv_u32)p;
  kv_u32 x = (kv_u32)(3 * p) ^ 2u;
  x *= 2u - p32 * x;
  x *= 2u - p32 * x;
  x *= 2u - p32 * x;
  kv_u64 y = x;
  y *= 2 - p * y;
  return y;
}

// Montgomery square with R = 2^64; ps = -p^-1 mod 2^64; result in [0, p].
KV_FN kv_u64 kv_mont_sqr(kv_u64 x, kv_u64 p, kv_u64 ps) {
  const kv_u64 t_lo = x * x;
  const kv_u64 t_hi = kv_mul_hi64(x, x);
  const kv_u64 m = t_lo * ps;
  const kv_u64 t = t_hi + kv_mul_hi64(m, p) + (m != 0 ? 1 : 0);
  return t <= p ? t : t - p;
}

// Montgomery form of X/2: x+p stays below 2^63 because p < 2^62.
KV_FN kv_u64 kv_mont_half(kv_u64 x, kv_u64 p) { return ((x & 1) ? x + p : x) >> 1; }

// x*2^-64 mod p for x not 0 mod p: the low product is then never 0, so its
// carry into the high half is always 1.
KV_FN kv_u64 kv_mont_out(kv_u64 x, kv_u64 p, kv_u64 ps) {
  const kv_u64 h = kv_mul_hi64(x * ps, p) + 1;
  return h <= p ? h : h - p;
}

// k*2^-s mod p for k in [0, p], 64-bit form; mont_nstep = 64 - s moves the
// low s bits of k*ps (the REDC multiplier M) to the top of the word. As ps
// is odd, M is not 0 exactly when the low s bits of k are not all 0, so
// floor(k/2^s) + (M != 0) is the rounded-up quotient (k + 2^s - 1) >> s
// (no overflow: k < 2^62).
KV_FN kv_u64 kv_redc_step(kv_u64 k, kv_u64 p, kv_u64 ps, kv_u32 s, kv_u32 mont_nstep) {
  const kv_u64 m = (k * ps) << mont_nstep;
  const kv_u64 t = ((k + ((KV_U64(1) << s) - 1)) >> s) + kv_mul_hi64(m, p);
  return t <= p ? t : t - p;
}

// The same step with 32x32-bit products, for s <= 32; small_shift = 32 - s.
// M*p/2^s = m*hi(p) + hi32(m*lo(p)) with m = M << (32 - s). As lo(p) is odd,
// m*lo(p) has a non-zero low word exactly when m is not 0, so adding
// 2^32 - 1 before taking the high word adds the carry (m != 0): one
// multiply-add instead of a high multiply, a compare and a select.
KV_FN kv_u64 kv_redc_step_32(kv_u64 k, kv_u64 p, kv_u64 ps, kv_u32 s, kv_u32 small_shift) {
  const kv_u32 m = ((kv_u32)k * (kv_u32)ps) << small_shift;
  const kv_u32 h = kv_mul_hi32_add(m, (kv_u32)p, 0xFFFFFFFFu);
  k = kv_mul_wide_add(m, (kv_u32)(p >> 32), (k >> s) + h);
  return k > p ? k - p : k;
}

// Trailing zero bits of k from the exponent of an exact float power of two
// (k = 0 gives 31; residues are never 0).
KV_FN kv_u32 kv_low_bit_index(kv_u64 k) {
  const kv_u32 lo = (kv_u32)k;
  if (lo != 0) {
    const kv_u32 b = lo & (0u - lo);
    return (kv_float_bits((float)b) >> 23) - 127;
  }
  const kv_u32 hi = (kv_u32)(k >> 32);
  const kv_u32 b = hi & (0u - hi);
  const kv_u32 c = b != 0 ? 158 - (kv_float_bits((float)b) >> 23) : 32;
  return 63 - c;
}

// i = thread index = (block index & 0xFFFF) * 128 + thread index in block.
// Writes Ps[i] = -p^-1 and K[i] = R(nmin), zeroes the flag byte; with
// nmax <= nmin only the flag byte is written.
KV_FN void kv_start_ns(const kv_constants* c, kv_u32 i, const KV_GLOBAL kv_u64* P, KV_GLOBAL kv_u64* Ps,
                       KV_GLOBAL kv_u64* K, KV_GLOBAL kv_u8* factor_found_arr) {
  const kv_u64 p = P[i];
  const kv_u64 ps = 0 - kv_pinv(p);
  // r0 is the Montgomery form of 2^-t for the top six bits t of nmin; each
  // square doubles the exponent, each halving adds one bit of nmin.
  kv_u64 x = c->r0;
  for (kv_i32 j = c->bbits; j >= 0; --j) {
    x = kv_mont_sqr(x, p, ps);
    if ((c->nmin >> j) & 1u) x = kv_mont_half(x, p);
  }
  factor_found_arr[i] = 0;
  if (c->nmax <= c->nmin) return;
  Ps[i] = ps;
  const kv_u64 r = kv_mont_out(x, p, ps);
  K[i] = c->search_proth != 0 ? p - r : r;
}

// The member of short n ranges, where no stepping by nstep fits: every n of
// [N, min(N + kernel_nstep, nmax)) is tested on its own, stepping the residue
// by R(n+1) = R(n)*2^-1 mod p (one halving, as R(n) in [0, p]). Every k of
// the range is below p, so R(n) is the k itself: a hit is an odd R(n) in
// [kmin, kmax] (only odd k, as the stepping members find an even multiplier
// as its odd part at a larger n). Bit 0 of the flag byte and K[i] as in the
// stepping members; Ps is not read.
KV_FN void kv_check_short_ns(const kv_constants* c, kv_u32 i, const KV_GLOBAL kv_u64* P, KV_GLOBAL kv_u64* K,
                             kv_u32 N, KV_GLOBAL kv_u8* factor_found_arr, kv_u32 shift) {
  kv_u64 k = K[i];
  kv_u32 f = factor_found_arr[i];
  if (shift == 1) f <<= 1;
  const kv_u64 p = P[i];
  kv_u32 end = N + c->kernel_nstep;
  if (end > c->nmax) end = c->nmax;
  kv_u32 n = N;
  do {
    f = kv_flag_if(f, ((k & 1) != 0 && k >= c->kmin && k <= c->kmax) ? 1u : 0u);
    k = kv_mont_half(k, p);
    ++n;
  } while (n < end);
  factor_found_arr[i] = (kv_u8)f;
  if (n < c->nmax) K[i] = k;
}

// The seven stepping check members, one instance of kernel_member.h each,
// with its traits: NARROW (32-bit step and kmax comparison, kmax < 2^31),
// TWO_STEPS (nstep 32, two steps per repetition), END_TEST (refuses hits
// with n + t >= end) and RULE (early rejection: 0 none, 24 or 32 bits).
#define KV_MEMBER d_check_more_ns
#define KV_MEMBER_NARROW 0
#define KV_MEMBER_TWO_STEPS 0
#define KV_MEMBER_END_TEST 0
#define KV_MEMBER_RULE 0
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_small_kmax
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 0
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 0
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_32
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 1
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 0
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_24
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 0
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 24
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_32_24
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 1
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 24
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_small_kmax_fermi
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 0
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 32
#include "gpu/kernels/kernel_member.h"

#define KV_MEMBER d_check_more_ns_32_fermi
#define KV_MEMBER_NARROW 1
#define KV_MEMBER_TWO_STEPS 1
#define KV_MEMBER_END_TEST 1
#define KV_MEMBER_RULE 32
#include "gpu/kernels/kernel_member.h"

#endif
