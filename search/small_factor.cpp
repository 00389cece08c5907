// The trial-prime tables, the baseline copy of the lockstep search and the
// choice of path by CPU feature.
#include "search/small_factor.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "search/small_factor_impl.h"

bool small_factor_search_baseline(const small_factor_tables& t, uint64_t k, uint32_t n, int sign) {
  return small_factor_detail::search_all(t, k, n, sign);
}

namespace {

struct table_store {
  std::vector<uint16_t> q, qn, one, c15;
  small_factor_tables view{};
};

// Built once from the trial-prime list (the same list for the whole process);
// the tail is padded with the last prime again, which changes no answer.
const small_factor_tables& tables_for(const uint32_t* primes, uint32_t count) {
  static table_store store;
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<uint16_t>& q = store.q;
    for (uint32_t i = 0; i < count && primes[i] < (1u << 15); ++i) q.push_back(static_cast<uint16_t>(primes[i]));
    if (!q.empty())
      while (q.size() % 64 != 0) q.push_back(q.back());
    for (uint32_t v : q) {
      // -v^-1 mod 2^16 by Newton steps from (3v) XOR 2 (right to 5 bits).
      uint32_t h = (3 * v) ^ 2;
      for (int s = 0; s < 3; ++s) h *= 2 - v * h;
      store.qn.push_back(static_cast<uint16_t>(0u - h));
      store.one.push_back(static_cast<uint16_t>((1u << 16) % v));
      store.c15.push_back(static_cast<uint16_t>((uint64_t{1} << 31) % v));
    }
    store.view = {static_cast<uint32_t>(q.size()), q.data(), store.qn.data(), store.one.data(),
                  store.c15.data()};
  });
  return store.view;
}

using search_fn = bool (*)(const small_factor_tables&, uint64_t, uint32_t, int);

bool avx2_available() {
#if defined(KV_SMALL_FACTOR_AVX2)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// AVX-512 F, BW and VL; the compiler's CPU check also asks XGETBV whether the
// OS saves the opmask and ZMM state.
bool avx512_available() {
#if defined(KV_SMALL_FACTOR_AVX2)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

small_factor_path fastest() {
  return avx512_available() ? small_factor_path_avx512
         : avx2_available() ? small_factor_path_avx2
                            : small_factor_path_baseline;
}

search_fn path_function(small_factor_path path) {
#if defined(KV_SMALL_FACTOR_AVX2)
  if (path == small_factor_path_avx2) return small_factor_search_avx2;
  if (path == small_factor_path_avx512) return small_factor_search_avx512;
#endif
  (void)path;
  return small_factor_search_baseline;
}

std::atomic<search_fn> g_search_fn{nullptr};

search_fn chosen() {
  search_fn f = g_search_fn.load(std::memory_order_relaxed);
  if (!f) {
    f = path_function(fastest());
    g_search_fn.store(f, std::memory_order_relaxed);
  }
  return f;
}

} // namespace

bool small_factor_set_path(small_factor_path path) {
  if (path == small_factor_path_avx2 && !avx2_available()) return false;
  if (path == small_factor_path_avx512 && !avx512_available()) return false;
  if (path == small_factor_path_auto) path = fastest();
  g_search_fn.store(path_function(path), std::memory_order_relaxed);
  return true;
}

bool small_factor_trial(const uint32_t* primes, uint32_t count, uint64_t k, uint32_t n, int sign) {
  if (!primes || count == 0) return false;
  const small_factor_tables& t = tables_for(primes, count);
  return t.count != 0 && chosen()(t, k, n, sign);
}
