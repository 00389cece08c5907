// The 512-bit check loop of the host backend, included by the files built
// for AVX-512 (host_kernels_avx512.cpp, host_kernels_ifma.cpp); internal
// linkage only, and no inline function of the standard library or of
// kernels.h, for the same reason as host_kernels_lanes.h. Eight entries
// per vector, host_avx512_vectors vectors side by side. A Form supplies the
// step k <- (k + M*p)/2^s (host_kernels.h: ceil(k/2^s) + floor(M*p/2^s)) and a
// filter drops the steps that cannot hit; a lane that passed the filter in a
// group of steps replays that group on the BMI2 scalar loop with the
// kernel's own test, so every flag byte and K is the body's.
#pragma once
// GCC 12 warns of the unset pass-through operand inside its own unmasked
// shift intrinsics; the warning is about the header, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstdint>

#include "gpu/host/host_kernels.h"
#include "gpu/host/host_tunables.h"

namespace {

constexpr int zmm_vectors = host_avx512_vectors;
constexpr int zmm_lanes = 8 * zmm_vectors;
// The filter's verdicts of a block are gathered in one 64-bit mask.
static_assert(zmm_vectors >= 1 && zmm_vectors <= 8, "at most 64 lanes");

// The filters, each a necessary condition for a hit at the step of k (1 <= k
// <= p): with b = 2^t the lowest set bit and q = k >> t, a hit needs t <
// test_nstep and q <= bound, i.e. k <= b*bound.
//  mul32: b of lo(k) times the bound with 32x32-bit products; valid for
//         test_nstep <= 32 and bound < 2^32 (then b*bound < 2^63; lo(k) = 0
//         means t >= 32, no hit, and gives 0 < k).
//  mul64: b of k times the bound, low 64 bits; valid when every t < test_nstep
//         keeps b*bound below 2^64 (bit_width(bound) + test_nstep - 1 <= 64);
//         a larger t cannot hit, whatever the wrapped product says.
//  shift: t from the exponent of b as a double (exact: a power of two), and
//         q = k >> t against the bound; always valid.
enum zmm_filter { zmm_filter_mul32, zmm_filter_mul64, zmm_filter_shift };

inline zmm_filter zmm_filter_for(const host_check_plan& pl) {
  if (pl.test_nstep <= 32 && pl.kmax_filter >> 32 == 0) return zmm_filter_mul32;
  const int width = pl.kmax_filter == 0 ? 0 : 64 - __builtin_clzll(pl.kmax_filter);
  if (width + static_cast<int>(pl.test_nstep) - 1 <= 64) return zmm_filter_mul64;
  return zmm_filter_shift;
}

// ok & (lanes of k that cannot hit). With Minus1 the lanes hold k - 1 (a
// Form may keep that instead of k): the lowest set bit of k is then
// (x + 1) AND NOT x, and k > lim is x >= lim.
template <zmm_filter F, bool Minus1>
inline __mmask8 zmm_cannot_hit(__mmask8 ok, __m512i x, __m512i bound) {
  const __m512i zero = _mm512_setzero_si512();
  if constexpr (F == zmm_filter_mul32) {
    const __m512i b = Minus1 ? _mm512_andnot_si512(x, _mm512_add_epi32(x, _mm512_set1_epi32(1)))
                             : _mm512_and_si512(_mm512_sub_epi32(zero, x), x);
    const __m512i lim = _mm512_mul_epu32(b, bound);
    return Minus1 ? _mm512_mask_cmpge_epu64_mask(ok, x, lim) : _mm512_mask_cmpgt_epu64_mask(ok, x, lim);
  } else if constexpr (F == zmm_filter_mul64) {
    const __m512i b = Minus1 ? _mm512_andnot_si512(x, _mm512_add_epi64(x, _mm512_set1_epi64(1)))
                             : _mm512_and_si512(_mm512_sub_epi64(zero, x), x);
    const __m512i lim = _mm512_mullo_epi64(b, bound);
    return Minus1 ? _mm512_mask_cmpge_epu64_mask(ok, x, lim) : _mm512_mask_cmpgt_epu64_mask(ok, x, lim);
  } else {
    const __m512i k = Minus1 ? _mm512_add_epi64(x, _mm512_set1_epi64(1)) : x;
    const __m512i b = _mm512_and_si512(_mm512_sub_epi64(zero, k), k);
    const __m512i e = _mm512_srli_epi64(_mm512_castpd_si512(_mm512_cvtepu64_pd(b)), 52);
    const __m512i q = _mm512_srlv_epi64(k, _mm512_sub_epi64(e, _mm512_set1_epi64(1023)));
    return _mm512_mask_cmpgt_epu64_mask(ok, q, bound);
  }
}

// The kernels' 32-bit form with 32x32-bit products, for s <= 32:
//   m = lo(k)*lo(ps << (32-s)) mod 2^32 = M*2^(32-s);
//   k <- ceil(k/2^s) + hi32(m*lo(p)) + m*hi(p) = ceil(k/2^s) + floor(M*p/2^s).
struct zmm_form32 {
  static constexpr bool minus1 = false;
  static void prep(__m512i p, __m512i ps, uint32_t s, __m512i* a, __m512i* b) {
    *a = _mm512_sll_epi64(ps, _mm_cvtsi32_si128(static_cast<int>(32 - s)));
    *b = _mm512_srli_epi64(p, 32);
  }
  static __m512i step(__m512i k, __m512i p, __m512i a, __m512i b, __m512i round, __m128i shift) {
    const __m512i m = _mm512_mul_epu32(k, a);
    const __m512i lo = _mm512_srli_epi64(_mm512_mul_epu32(m, p), 32);
    const __m512i hi = _mm512_mul_epu32(m, b);
    const __m512i up = _mm512_srl_epi64(_mm512_add_epi64(k, round), shift);
    return _mm512_add_epi64(_mm512_add_epi64(up, lo), hi);
  }
};

// The 64-bit form, for any s: m' = lo64(k*(ps << (64-s))) = M*2^(64-s), and
// k <- ceil(k/2^s) + hi64(m'*p), the high product from four 32x32-bit ones.
struct zmm_form64 {
  static constexpr bool minus1 = false;
  static void prep(__m512i p, __m512i ps, uint32_t s, __m512i* a, __m512i* b) {
    *a = _mm512_sll_epi64(ps, _mm_cvtsi32_si128(static_cast<int>(64 - s)));
    *b = _mm512_srli_epi64(p, 32);
  }
  static __m512i step(__m512i k, __m512i p, __m512i a, __m512i b, __m512i round, __m128i shift) {
    const __m512i m = _mm512_mullo_epi64(k, a);
    const __m512i m_hi = _mm512_srli_epi64(m, 32);
    const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
    const __m512i ll = _mm512_mul_epu32(m, p);
    const __m512i lh = _mm512_mul_epu32(m, b);
    const __m512i hl = _mm512_mul_epu32(m_hi, p);
    const __m512i hh = _mm512_mul_epu32(m_hi, b);
    // Three 32-bit terms of weight 2^32: their sum fits in 34 bits.
    const __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32)),
                                         _mm512_and_si512(hl, low32));
    const __m512i h = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                                       _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
    const __m512i up = _mm512_srl_epi64(_mm512_add_epi64(k, round), shift);
    return _mm512_add_epi64(up, h);
  }
};

// zmm_lanes entries from i0, every one satisfying host_fast_entry (and the
// Form's own bounds). A Form with minus1 steps x = k - 1 (k >= 1).
template <class Form, zmm_filter F>
void zmm_check_block(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g, uint32_t i0) {
  constexpr int V = zmm_vectors;
  __m512i k[V], p[V], a[V], b[V];
  for (int v = 0; v < V; ++v) {
    const uint32_t i = i0 + 8 * v;
    k[v] = _mm512_loadu_si512(g.K + i);
    if constexpr (Form::minus1) k[v] = _mm512_sub_epi64(k[v], _mm512_set1_epi64(1));
    p[v] = _mm512_loadu_si512(g.P + i);
    Form::prep(p[v], _mm512_loadu_si512(g.Ps + i), pl.s, &a[v], &b[v]);
  }
  const __m512i round = _mm512_set1_epi64(static_cast<long long>((uint64_t{1} << pl.s) - 1));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(pl.s));
  const __m512i bound = _mm512_set1_epi64(static_cast<long long>(pl.kmax_filter));
  uint32_t f[zmm_lanes] = {};
  alignas(64) uint64_t saved[zmm_lanes];
  for (uint32_t from = 0; from < pl.steps; from += host_avx512_group_steps) {
    const uint32_t count = pl.steps - from < host_avx512_group_steps ? pl.steps - from : host_avx512_group_steps;
    for (int v = 0; v < V; ++v)
      _mm512_store_si512(saved + 8 * v, Form::minus1 ? _mm512_add_epi64(k[v], _mm512_set1_epi64(1)) : k[v]);
    __mmask8 ok[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) ok[v] = 0xFF;
    for (uint32_t j = 0; j < count; ++j) {
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        ok[v] = zmm_cannot_hit<F, Form::minus1>(ok[v], k[v], bound);
        k[v] = Form::step(k[v], p[v], a[v], b[v], round, shift);
      }
    }
    uint64_t fail = 0;
    for (int v = 0; v < V; ++v) fail |= uint64_t{static_cast<uint8_t>(~ok[v])} << (8 * v);
    while (fail) {
      const int lane = __builtin_ctzll(fail);
      fail &= fail - 1;
      const uint32_t i = i0 + static_cast<uint32_t>(lane);
      f[lane] |= host_bmi2_replay(pl, c, saved[lane], g.P[i], g.Ps[i], from, count);
    }
  }
  alignas(64) uint64_t k_out[zmm_lanes];
  for (int v = 0; v < V; ++v)
    _mm512_store_si512(k_out + 8 * v, Form::minus1 ? _mm512_add_epi64(k[v], _mm512_set1_epi64(1)) : k[v]);
  for (int j = 0; j < zmm_lanes; ++j) {
    const uint32_t i = i0 + static_cast<uint32_t>(j);
    const uint32_t old = g.factor_found_arr[i];
    g.factor_found_arr[i] = static_cast<uint8_t>((g.shift == 1 ? old << 1 : old) | f[j]);
    if (pl.store_k) g.K[i] = k_out[j];
  }
}

using zmm_block_fn = void (*)(const host_check_plan&, const kv_constants&, const gpu_kernel_args&, uint32_t);

template <class Form> zmm_block_fn zmm_block_for(zmm_filter f) {
  switch (f) {
  case zmm_filter_mul32: return &zmm_check_block<Form, zmm_filter_mul32>;
  case zmm_filter_mul64: return &zmm_check_block<Form, zmm_filter_mul64>;
  default: return &zmm_check_block<Form, zmm_filter_shift>;
  }
}

// True when entries [i, i + zmm_lanes) all satisfy host_fast_entry and p < p_limit.
inline bool zmm_block_fast(const gpu_kernel_args& g, uint32_t i, uint64_t p_limit) {
  for (int j = 0; j < zmm_lanes; ++j)
    if (!host_fast_entry(g.P[i + j], g.Ps[i + j], g.K[i + j]) || g.P[i + j] >= p_limit) return false;
  return true;
}

} // namespace
