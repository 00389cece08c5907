// The IFMA path of the host backend: the AVX-512 path with 52-bit multiply-
// adds (vpmadd52luq/huq: a + the low or high 52 bits of the 104-bit product
// of the low 52 bits of b and c) for entries with p < 2^52; entries at or
// above 2^52 (and check calls with s > 52) run on the AVX-512 path. Built
// with -mavx512ifma; runs only where host_path_available(host_path_ifma).
// Check step, 1 <= k <= p < 2^52, 1 <= s <= 52, M = k*ps mod 2^s:
//   m = lo52(k*(ps << (52-s))) = M*2^(52-s) (k < 2^52; bits of ps << (52-s)
//   at and above 52 are not read), and k' = ceil(k/2^s) + hi52(m*p), where
//   hi52(m*p) = floor(M*p*2^(52-s)/2^52) = floor(M*p/2^s): k' = (k + M*p)/2^s,
//   the kernels' value in [1, p] (host_kernels.h); no sum reaches 2^53. The
//   loop keeps k - 1 instead, which saves an add (zmm_form_ifma).
// Start kernel, Montgomery with R = 2^52, ps52 = Ps mod 2^52 = -p^-1 mod 2^52,
// every x in [0, p): x*x = H*2^52 + L (H = hi52, L = lo52, H < 2^52 as x <
// 2^52); m = lo52(L*ps52), so L + lo52(m*p) = 0 mod 2^52, which is 0 when L =
// 0 (then m = 0) and 2^52 otherwise: the carry is [L != 0], and t = H + [L !=
// 0] + hi52(m*p) = (x*x + m*p)/2^52 exactly. x < p and m < 2^52 give t < p*p/
// 2^52 + p < 2p (below 2^53, so the 64-bit accumulate does not wrap); t - p
// when t >= p leaves [0, p). The way out, x in [1, p): t = 1 + hi52(m*p) =
// (x + m*p)/2^52 <= p, and t = p only for x = 0 mod p. The body works with R =
// 2^64 from x0 = r0, the form of X0 = r0*2^-64; here x0 = r0*2^-12 mod p (twelve
// halvings), the R = 2^52 form of the same X0; squares and halvings map X the
// same way in both forms, so both leave 2^-nmin mod p, one canonical value in
// [1, p-1] when r0 is a power of two (X is a unit) below p. Ps is the one
// inverse mod 2^64, by four 64-bit Newton steps from 5 correct bits.
#include "gpu/host/host_kernels.h"

#include "gpu/host/host_kernels_zmm.h"

namespace {

constexpr uint64_t ifma_p_limit = uint64_t{1} << 52;

// The step on x = k - 1 in [0, p - 1], three operations: with a = ps << (52-s),
// m = a + lo52(x*a) = lo52(k*a) mod 2^52 (the multiply reads only those
// bits), and x' = floor(x/2^s) + hi52(m*p) = k' - 1, since ceil(k/2^s) =
// floor((k-1)/2^s) + 1 for k >= 1.
struct zmm_form_ifma {
  static constexpr bool minus1 = true;
  static void prep(__m512i, __m512i ps, uint32_t s, __m512i* a, __m512i* b) {
    *a = _mm512_sll_epi64(ps, _mm_cvtsi32_si128(static_cast<int>(52 - s)));
    *b = _mm512_setzero_si512();
  }
  static __m512i step(__m512i x, __m512i p, __m512i a, __m512i, __m512i, __m128i shift) {
    const __m512i m = _mm512_madd52lo_epu64(a, x, a);
    return _mm512_madd52hi_epu64(_mm512_srl_epi64(x, shift), m, p);
  }
};

inline __m512i reduce_once(__m512i t, __m512i p) { return _mm512_min_epu64(t, _mm512_sub_epi64(t, p)); }

inline __m512i mont_sqr52(__m512i x, __m512i p, __m512i ps) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i lo = _mm512_madd52lo_epu64(zero, x, x);
  const __m512i hi = _mm512_madd52hi_epu64(zero, x, x);
  const __m512i m = _mm512_madd52lo_epu64(zero, lo, ps);
  const __m512i h = _mm512_mask_add_epi64(hi, _mm512_test_epi64_mask(lo, lo), hi, _mm512_set1_epi64(1));
  return reduce_once(_mm512_madd52hi_epu64(h, m, p), p);
}

inline __m512i mont_half(__m512i x, __m512i p) {
  const __mmask8 odd = _mm512_test_epi64_mask(x, _mm512_set1_epi64(1));
  return _mm512_srli_epi64(_mm512_mask_add_epi64(x, odd, x, p), 1);
}

// The constants the start below covers: r0 a power of two at most 2^32 (so
// below every p here and X a unit), bits of nmin indexed below 32.
bool start_constants_fit(const kv_constants& c) {
  return c.r0 != 0 && (c.r0 & (c.r0 - 1)) == 0 && c.r0 <= (uint64_t{1} << 32) && c.bbits <= 31;
}

bool start_entries_fit(const gpu_kernel_args& g, uint32_t i) {
  for (int j = 0; j < zmm_lanes; ++j) {
    const uint64_t p = g.P[i + j];
    if ((p & 1) == 0 || p <= (uint64_t{1} << 32) || p >= ifma_p_limit) return false;
  }
  return true;
}

// d_start_ns for zmm_lanes entries from i0 (odd 2^32 < p < 2^52).
void start_block(const kv_constants& c, const gpu_kernel_args& g, uint32_t i0) {
  constexpr int V = zmm_vectors;
  __m512i p[V], ps[V], x[V];
  const __m512i two = _mm512_set1_epi64(2);
  for (int v = 0; v < V; ++v) {
    p[v] = _mm512_loadu_si512(g.P + i0 + 8 * v);
    __m512i y = _mm512_xor_si512(_mm512_add_epi64(_mm512_add_epi64(p[v], p[v]), p[v]), two);
    for (int r = 0; r < 4; ++r) y = _mm512_mullo_epi64(y, _mm512_sub_epi64(two, _mm512_mullo_epi64(p[v], y)));
    ps[v] = _mm512_sub_epi64(_mm512_setzero_si512(), y);
    x[v] = _mm512_set1_epi64(static_cast<long long>(c.r0));
    for (int r = 0; r < 12; ++r) x[v] = mont_half(x[v], p[v]);
  }
  for (int32_t b = c.bbits; b >= 0; --b) {
    const bool half = (c.nmin >> b) & 1u;
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      x[v] = mont_sqr52(x[v], p[v], ps[v]);
      if (half) x[v] = mont_half(x[v], p[v]);
    }
  }
  for (int j = 0; j < zmm_lanes; ++j) g.factor_found_arr[i0 + j] = 0;
  if (c.nmax <= c.nmin) return;
  for (int v = 0; v < V; ++v) {
    const uint32_t i = i0 + 8 * v;
    _mm512_storeu_si512(g.Ps + i, ps[v]);
    const __m512i m = _mm512_madd52lo_epu64(_mm512_setzero_si512(), x[v], ps[v]);
    const __m512i r = reduce_once(_mm512_madd52hi_epu64(_mm512_set1_epi64(1), m, p[v]), p[v]);
    _mm512_storeu_si512(g.K + i, c.search_proth != 0 ? _mm512_sub_epi64(p[v], r) : r);
  }
}

void run_start(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (!start_constants_fit(c)) {
    host_run_bmi2(kern_d_start_ns, c, g, a, b);
    return;
  }
  uint32_t i = a;
  for (; i + zmm_lanes <= b; i += zmm_lanes) {
    if (start_entries_fit(g, i))
      start_block(c, g, i);
    else
      host_run_bmi2(kern_d_start_ns, c, g, i, i + zmm_lanes);
  }
  if (i < b) host_run_bmi2(kern_d_start_ns, c, g, i, b);
}

} // namespace

void host_run_ifma(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (kernel == kern_d_check_short_ns) {
    host_run_avx2(kernel, c, g, a, b);
    return;
  }
  if (kernel == kern_d_start_ns) {
    run_start(c, g, a, b);
    return;
  }
  host_check_plan pl;
  if (!host_make_check_plan(kernel, c, g.N, &pl)) {
    host_run_bmi2(kernel, c, g, a, b);
    return;
  }
  if (pl.s > 52) {
    host_avx512_check_entries(pl, c, g, a, b);
    return;
  }
  const zmm_block_fn block = zmm_block_for<zmm_form_ifma>(zmm_filter_for(pl));
  uint32_t i = a;
  for (; i + zmm_lanes <= b; i += zmm_lanes) {
    if (zmm_block_fast(g, i, ifma_p_limit))
      block(pl, c, g, i);
    else
      host_avx512_check_entries(pl, c, g, i, i + zmm_lanes);
  }
  if (i < b) host_avx512_check_entries(pl, c, g, i, b);
}
