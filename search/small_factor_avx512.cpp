// The AVX-512 copy of the lockstep trial division (this file alone is
// compiled with -mavx512f/bw/vl and 512-bit vectors preferred: 32 lanes of 16
// bits per operation; small_factor.cpp calls it only when the CPU and the OS
// have AVX-512 BW). On a Zen 5 machine it took 7% off W3's whole run.
#include "search/small_factor_impl.h"

bool small_factor_search_avx512(const small_factor_tables& t, uint64_t k, uint32_t n, int sign) {
  return small_factor_detail::search_all(t, k, n, sign);
}
