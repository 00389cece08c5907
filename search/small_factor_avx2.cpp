// The AVX2 copy of the lockstep trial division (this file alone is compiled
// with -mavx2; small_factor.cpp calls it only when the CPU has AVX2).
#include "search/small_factor_impl.h"

bool small_factor_search_avx2(const small_factor_tables& t, uint64_t k, uint32_t n, int sign) {
  return small_factor_detail::search_all(t, k, n, sign);
}
