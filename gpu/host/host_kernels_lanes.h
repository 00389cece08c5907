// The scalar check loop of the host backend, included by each file that
// builds it for one instruction set (baseline x86-64, BMI2). Everything here
// has internal linkage, so no copy built with wider instructions can stand in
// for another file's copy at link time; it uses nothing inline from
// kernels.h for the same reason (the kernel's test is host_exact_test).
// Step, for 1 <= k <= p, odd ps, p < 2^62: k <- ceil(k/2^s) + hi64((k*psh)*p)
// with psh = ps << (64 - s), which is the kernels' k*2^-s mod p (host_kernels.h).
#pragma once
#include <cstdint>
#include <utility>

#include "gpu/host/host_kernels.h"

namespace {

inline uint64_t lanes_mul_hi(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

inline uint64_t lanes_step(uint64_t k, uint64_t p, uint64_t psh, uint64_t round, uint32_t s) {
  return ((k + round) >> s) + lanes_mul_hi(k * psh, p);
}

// A necessary condition for a hit: the odd part of k (k != 0) is at most the bound.
inline bool lanes_may_hit(uint64_t k, uint64_t bound) { return (k >> __builtin_ctzll(k)) <= bound; }

// L entries i0 .. i0+L-1, all of which satisfy host_fast_entry. S is the
// step's shift when it is a compile-time constant (1..32), else 0 and pl.s.
template <int L, int S>
void lanes_run(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g, uint32_t i0) {
  const uint32_t s = S ? S : pl.s;
  const uint64_t round = (uint64_t{1} << s) - 1;
  const uint64_t bound = pl.kmax_filter;
  uint64_t k[L], p[L], psh[L];
  uint32_t f[L];
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    k[j] = g.K[i0 + j];
    p[j] = g.P[i0 + j];
    psh[j] = g.Ps[i0 + j] << (64 - s);
    f[j] = 0;
  }
  // The lane loops are unrolled so that k, p and psh stay in registers; a
  // branch per lane (almost never taken) is cheaper than combining the tests.
  for (uint32_t step = 0; step < pl.steps; ++step) {
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j)
      if (__builtin_expect(lanes_may_hit(k[j], bound), 0)) f[j] |= host_exact_test(pl, c, k[j], step);
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) k[j] = lanes_step(k[j], p[j], psh[j], round, s);
  }
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    const uint32_t i = i0 + j;
    const uint32_t old = g.factor_found_arr[i];
    g.factor_found_arr[i] = static_cast<uint8_t>((g.shift == 1 ? old << 1 : old) | f[j]);
    if (pl.store_k) g.K[i] = k[j];
  }
}

using lanes_fn = void (*)(const host_check_plan&, const kv_constants&, const gpu_kernel_args&, uint32_t);

// The instance for s: constant shifts for s <= 32, the variable one above.
template <int L, int... S> lanes_fn lanes_for_s(uint32_t s, std::integer_sequence<int, S...>) {
  static constexpr lanes_fn table[] = {&lanes_run<L, 0>, &lanes_run<L, S + 1>...};
  return s <= 32 ? table[s] : table[0];
}
template <int L> lanes_fn lanes_for(uint32_t s) { return lanes_for_s<L>(s, std::make_integer_sequence<int, 32>{}); }

// Entries [a, b) of a planned call: runs of L fast entries side by side, a
// lone fast entry by itself, any other entry through the kernel body.
template <int L>
void lanes_check_entries(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g, uint32_t a,
                         uint32_t b) {
  const lanes_fn wide = lanes_for<L>(pl.s), single = lanes_for<1>(pl.s);
  uint32_t i = a;
  while (i < b) {
    bool fast = i + L <= b;
    for (int j = 0; fast && j < L; ++j) fast = host_fast_entry(g.P[i + j], g.Ps[i + j], g.K[i + j]);
    if (fast) {
      wide(pl, c, g, i);
      i += L;
    } else {
      if (host_fast_entry(g.P[i], g.Ps[i], g.K[i]))
        single(pl, c, g, i);
      else
        host_run_plain(pl.member, c, g, i, i + 1);
      ++i;
    }
  }
}

// The flag bits of steps [from, from + count) of one entry from residue k.
inline uint32_t lanes_replay(const host_check_plan& pl, const kv_constants& c, uint64_t k, uint64_t p, uint64_t ps,
                             uint32_t from, uint32_t count) {
  const uint64_t round = (uint64_t{1} << pl.s) - 1;
  const uint64_t psh = ps << (64 - pl.s);
  uint32_t f = 0;
  for (uint32_t j = from; j < from + count; ++j) {
    if (lanes_may_hit(k, pl.kmax_filter)) f |= host_exact_test(pl, c, k, j);
    k = lanes_step(k, p, psh, round, pl.s);
  }
  return f;
}

// d_start_ns for L entries side by side, the body's own operations in the
// same order, so every Ps, K and flag byte is the body's for any input. One
// entry's start is a chain of about 30 dependent multiplies (the inverse,
// bbits + 1 Montgomery squares and the way out): interleaved entries keep the
// multiplier busy, which matters most where the start is most of the work
// (short n ranges, one check step per batch).
template <int L>
void lanes_start(const kv_constants& c, const gpu_kernel_args& g, uint32_t i0) {
  uint64_t p[L], ps[L], x[L];
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    p[j] = g.P[i0 + j];
    // p^-1 mod 2^64 as the body computes it: (3p) XOR 2, three 32-bit
    // Newton steps, one 64-bit step.
    const uint32_t p32 = static_cast<uint32_t>(p[j]);
    uint32_t y = static_cast<uint32_t>(3 * p[j]) ^ 2u;
    y *= 2u - p32 * y;
    y *= 2u - p32 * y;
    y *= 2u - p32 * y;
    uint64_t z = y;
    z *= 2 - p[j] * z;
    ps[j] = 0 - z;
    x[j] = c.r0;
  }
  for (int32_t b = c.bbits; b >= 0; --b) {
    const bool half = (c.nmin >> b) & 1u;
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) {
      const uint64_t m = (x[j] * x[j]) * ps[j];
      const uint64_t t = lanes_mul_hi(x[j], x[j]) + lanes_mul_hi(m, p[j]) + (m != 0 ? 1 : 0);
      x[j] = t <= p[j] ? t : t - p[j];
      if (half) x[j] = ((x[j] & 1) ? x[j] + p[j] : x[j]) >> 1;
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) g.factor_found_arr[i0 + j] = 0;
  if (c.nmax <= c.nmin) return;
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    g.Ps[i0 + j] = ps[j];
    const uint64_t h = lanes_mul_hi(x[j] * ps[j], p[j]) + 1;
    const uint64_t r = h <= p[j] ? h : h - p[j];
    g.K[i0 + j] = c.search_proth != 0 ? p[j] - r : r;
  }
}

template <int L>
void lanes_start_entries(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  uint32_t i = a;
  for (; i + L <= b; i += L) lanes_start<L>(c, g, i);
  for (; i < b; ++i) lanes_start<1>(c, g, i);
}

// d_check_short_ns for L entries side by side (each walk is a chain of
// halvings): the body's test and halving, the same flag byte and K.
template <int L>
void lanes_short(const kv_constants& c, const gpu_kernel_args& g, uint32_t i0, uint32_t steps, bool store_k) {
  const uint64_t kmin = c.kmin, kmax = c.kmax;
  uint64_t k[L], p[L];
  uint32_t f[L];
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    k[j] = g.K[i0 + j];
    p[j] = g.P[i0 + j];
    f[j] = 0;
  }
  for (uint32_t step = 0; step < steps; ++step) {
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) {
      const uint64_t odd = k[j] & 1;
      f[j] |= (odd != 0 && k[j] >= kmin && k[j] <= kmax) ? 1u : 0u;
      k[j] = (k[j] + (p[j] & (0 - odd))) >> 1;
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) {
    const uint32_t i = i0 + j;
    const uint32_t old = g.factor_found_arr[i];
    g.factor_found_arr[i] = static_cast<uint8_t>((g.shift == 1 ? old << 1 : old) | f[j]);
    if (store_k) g.K[i] = k[j];
  }
}

// Entries [a, b) of a d_check_short_ns call. The halving (k + p)/2 of an odd
// k is the body's only when k + p does not wrap: entries with p >= 2^63 run
// through the body.
template <int L>
void lanes_short_entries(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  // The body's do-while: at least one step, n climbing by one until n >= end
  // (n = N + 1 could wrap only from N = 2^32 - 1, left to the body).
  if (g.N == UINT32_MAX) {
    host_run_plain(kern_d_check_short_ns, c, g, a, b);
    return;
  }
  uint32_t end = g.N + c.kernel_nstep;
  if (end > c.nmax) end = c.nmax;
  const uint32_t steps = end > g.N ? end - g.N : 1;
  const bool store_k = g.N + steps < c.nmax;
  const auto fast = [&g](uint32_t i) { return (g.P[i] >> 63) == 0 && g.K[i] <= g.P[i]; };
  uint32_t i = a;
  while (i < b) {
    bool run = i + L <= b;
    for (int j = 0; run && j < L; ++j) run = fast(i + j);
    if (run) {
      lanes_short<L>(c, g, i, steps, store_k);
      i += L;
    } else {
      if (fast(i))
        lanes_short<1>(c, g, i, steps, store_k);
      else
        host_run_plain(kern_d_check_short_ns, c, g, i, i + 1);
      ++i;
    }
  }
}

// A whole call of a scalar path: d_start_ns in lanes of L, check calls
// outside the fast paths' domain through the kernel bodies, every other
// check call in lanes of L.
template <int L>
void lanes_run_kernel(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (kernel == kern_d_start_ns) {
    lanes_start_entries<L>(c, g, a, b);
    return;
  }
  if (kernel == kern_d_check_short_ns) {
    lanes_short_entries<L>(c, g, a, b);
    return;
  }
  host_check_plan pl;
  if (!host_make_check_plan(kernel, c, g.N, &pl)) {
    host_run_plain(kernel, c, g, a, b);
    return;
  }
  lanes_check_entries<L>(pl, c, g, a, b);
}

} // namespace
