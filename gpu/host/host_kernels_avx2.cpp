// The AVX2 path of the host backend (this file alone is compiled with -mavx2
// -mbmi -mbmi2; it runs only where host_path_available(host_path_avx2)).
// Four entries per 256-bit vector, host_avx2_vectors vectors side by side.
// d_check_short_ns (one halving and one test per n) runs here too; the
// start kernel runs on the BMI2 path's interleaved scalar lanes.
// The step is the kernels' 32-bit form with 32x32-bit products (vpmuludq):
//   m = lo(k)*lo(ps << (32-s)) mod 2^32;  k <- ceil(k/2^s) + hi32(m*lo(p)) + m*hi(p)
// which is exactly k*2^-s mod p for s <= 32 and 1 <= k <= p (host_kernels.h).
// Filter: a hit needs t = ctz(k) < 32 (every test here has nstep <= 32), so
// b = lowest set bit of lo(k) is 2^t and q <= bound means k <= b*bound;
// steps where every lane has k > b*bound (b = 0 included) cannot hit. The
// lanes of a group of steps that passed it once are replayed by the BMI2
// scalar loop with the kernel's own test. Nothing inline from kernels.h is
// used here: its AVX2 copies could replace the baseline ones at link time.
#include <immintrin.h>

#include "gpu/host/host_kernels.h"
#include "gpu/host/host_tunables.h"

namespace {

constexpr int V = host_avx2_vectors;
constexpr uint32_t group_steps = host_avx2_group_steps;

struct vec_block {
  __m256i k[V], p[V], phi[V], psl[V];
};

// Steps [from, from + count) of V*4 entries; bits of lanes whose filter
// passed go to fail_mask (bit 4*v + lane).
inline uint32_t run_group(vec_block& b, uint32_t count, __m256i round, __m128i shift, __m256i bound) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) acc[v] = _mm256_set1_epi64x(-1);
  for (uint32_t j = 0; j < count; ++j) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m256i k = b.k[v];
      // Filter: lowest bit of lo(k) times the bound, against k (both < 2^63).
      const __m256i low = _mm256_and_si256(_mm256_sub_epi32(zero, k), k);
      const __m256i lim = _mm256_mul_epu32(low, bound);
      acc[v] = _mm256_and_si256(acc[v], _mm256_cmpgt_epi64(k, lim));
      // Step.
      const __m256i m = _mm256_mul_epu32(k, b.psl[v]);
      const __m256i lo = _mm256_srli_epi64(_mm256_mul_epu32(m, b.p[v]), 32);
      const __m256i hi = _mm256_mul_epu32(m, b.phi[v]);
      const __m256i up = _mm256_srl_epi64(_mm256_add_epi64(k, round), shift);
      b.k[v] = _mm256_add_epi64(_mm256_add_epi64(up, lo), hi);
    }
  }
  uint32_t fail = 0;
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v)
    fail |= static_cast<uint32_t>(~_mm256_movemask_pd(_mm256_castsi256_pd(acc[v])) & 0xF) << (4 * v);
  return fail;
}

// V*4 entries from i0, all of which satisfy host_fast_entry.
void run_block(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g, uint32_t i0) {
  constexpr int lanes = 4 * V;
  vec_block b;
  const __m128i ps_shift = _mm_cvtsi32_si128(static_cast<int>(32 - pl.s));
  for (int v = 0; v < V; ++v) {
    const uint32_t i = i0 + 4 * v;
    b.k[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.K + i));
    b.p[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.P + i));
    b.phi[v] = _mm256_srli_epi64(b.p[v], 32);
    b.psl[v] = _mm256_sll_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.Ps + i)), ps_shift);
  }
  const __m256i round = _mm256_set1_epi64x(static_cast<long long>((uint64_t{1} << pl.s) - 1));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(pl.s));
  const __m256i bound = _mm256_set1_epi64x(static_cast<long long>(pl.kmax_filter));
  uint32_t f[lanes] = {};
  alignas(32) uint64_t saved[lanes];
  for (uint32_t from = 0; from < pl.steps; from += group_steps) {
    const uint32_t count = pl.steps - from < group_steps ? pl.steps - from : group_steps;
    for (int v = 0; v < V; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(saved + 4 * v), b.k[v]);
    uint32_t fail = run_group(b, count, round, shift, bound);
    while (fail) {
      const int lane = __builtin_ctz(fail);
      fail &= fail - 1;
      const uint32_t i = i0 + static_cast<uint32_t>(lane);
      f[lane] |= host_bmi2_replay(pl, c, saved[lane], g.P[i], g.Ps[i], from, count);
    }
  }
  alignas(32) uint64_t k_out[lanes];
  for (int v = 0; v < V; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(k_out + 4 * v), b.k[v]);
  for (int j = 0; j < lanes; ++j) {
    const uint32_t i = i0 + static_cast<uint32_t>(j);
    const uint32_t old = g.factor_found_arr[i];
    g.factor_found_arr[i] = static_cast<uint8_t>((g.shift == 1 ? old << 1 : old) | f[j]);
    if (pl.store_k) g.K[i] = k_out[j];
  }
}

// d_check_short_ns for V*4 entries from i0 (each with P < 2^63 and K <= P,
// so k + p does not wrap and k compares as a signed number; kmin and kmax
// below 2^63 likewise): per step the body's test (k odd, kmin <= k <= kmax)
// and halving k <- (k + (p if k is odd)) / 2.
void run_short_block(const kv_constants& c, const gpu_kernel_args& g, uint32_t i0, uint32_t steps, bool store_k) {
  constexpr int lanes = 4 * V;
  __m256i k[V], p[V], acc[V];
  for (int v = 0; v < V; ++v) {
    const uint32_t i = i0 + 4 * v;
    k[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.K + i));
    p[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.P + i));
    acc[v] = _mm256_setzero_si256();
  }
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i lo = _mm256_set1_epi64x(static_cast<long long>(c.kmin));
  const __m256i hi = _mm256_set1_epi64x(static_cast<long long>(c.kmax));
  for (uint32_t step = 0; step < steps; ++step) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m256i odd = _mm256_cmpeq_epi64(_mm256_and_si256(k[v], one), one);
      const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi64(lo, k[v]), _mm256_cmpgt_epi64(k[v], hi));
      acc[v] = _mm256_or_si256(acc[v], _mm256_andnot_si256(out, odd));
      k[v] = _mm256_srli_epi64(_mm256_add_epi64(k[v], _mm256_and_si256(p[v], odd)), 1);
    }
  }
  alignas(32) uint64_t k_out[lanes];
  uint32_t hits = 0;
  for (int v = 0; v < V; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(k_out + 4 * v), k[v]);
    hits |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(acc[v]))) << (4 * v);
  }
  for (int j = 0; j < lanes; ++j) {
    const uint32_t i = i0 + static_cast<uint32_t>(j);
    const uint32_t old = g.factor_found_arr[i];
    g.factor_found_arr[i] = static_cast<uint8_t>((g.shift == 1 ? old << 1 : old) | ((hits >> j) & 1));
    if (store_k) g.K[i] = k_out[j];
  }
}

// A d_check_short_ns call: blocks of V*4 entries in AVX2 where every entry
// and the bounds allow it, the rest on the BMI2 path.
void run_short(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (g.N == UINT32_MAX || (c.kmin >> 63) != 0 || (c.kmax >> 63) != 0) {
    host_run_bmi2(kern_d_check_short_ns, c, g, a, b);
    return;
  }
  uint32_t end = g.N + c.kernel_nstep;
  if (end > c.nmax) end = c.nmax;
  // The body's do-while: at least one step, n climbing by one until n >= end.
  const uint32_t steps = end > g.N ? end - g.N : 1;
  const bool store_k = g.N + steps < c.nmax;
  constexpr uint32_t lanes = 4 * V;
  uint32_t i = a;
  for (; i + lanes <= b; i += lanes) {
    bool fast = true;
    for (uint32_t j = 0; fast && j < lanes; ++j) fast = (g.P[i + j] >> 63) == 0 && g.K[i + j] <= g.P[i + j];
    if (fast)
      run_short_block(c, g, i, steps, store_k);
    else
      host_run_bmi2(kern_d_check_short_ns, c, g, i, i + lanes);
  }
  if (i < b) host_run_bmi2(kern_d_check_short_ns, c, g, i, b);
}

} // namespace

void host_run_avx2(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (kernel == kern_d_check_short_ns) {
    run_short(c, g, a, b);
    return;
  }
  host_check_plan pl;
  // The 32-bit form needs s <= 32, the filter a test with nstep <= 32 and a
  // bound below 2^32 (so that b*bound < 2^63).
  if (kernel == kern_d_start_ns || !host_make_check_plan(kernel, c, g.N, &pl) || pl.s > 32 || pl.test_nstep > 32 ||
      pl.kmax_filter >> 32 != 0) {
    host_run_bmi2(kernel, c, g, a, b);
    return;
  }
  constexpr uint32_t lanes = 4 * V;
  uint32_t i = a;
  while (i + lanes <= b) {
    bool fast = true;
    for (uint32_t j = 0; fast && j < lanes; ++j) fast = host_fast_entry(g.P[i + j], g.Ps[i + j], g.K[i + j]);
    if (fast)
      run_block(pl, c, g, i);
    else
      host_bmi2_check_entries(pl, c, g, i, i + lanes);
    i += lanes;
  }
  if (i < b) host_bmi2_check_entries(pl, c, g, i, b);
}
