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

#include "gpu/host_kernels.h"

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

// A whole call of a scalar path: d_start_ns and calls outside the fast
// paths' domain through the kernel bodies, every check call in lanes of L.
template <int L>
void lanes_run_kernel(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  host_check_plan pl;
  if (kernel == kern_d_start_ns || !host_make_check_plan(kernel, c, g.N, &pl)) {
    host_run_plain(kernel, c, g, a, b);
    return;
  }
  lanes_check_entries<L>(pl, c, g, a, b);
}

} // namespace
