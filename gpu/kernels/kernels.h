// The C++ face of the kernel bodies (kernel_bodies.h) for the host backend,
// the CUDA wrappers, the self-test and the tests: the primitives under their
// short names, each check member's traits, and the bodies as templates over
// the member. Every function here only forwards to the one kernel source.
#pragma once
#include <cstdint>

#include "gpu/kernels/kernel_bodies.h"
#include "gpu/kernels/kernel_constants.h"
#include "gpu/kernels/kernel_names.h"

#ifdef __CUDACC__
#define KV_HD __host__ __device__ inline
#else
#define KV_HD inline
#endif

namespace kv_kernel {

KV_HD uint64_t mul_hi(uint64_t a, uint64_t b) { return kv_mul_hi64(a, b); }
KV_HD uint32_t mul_hi_32(uint32_t a, uint32_t b) { return kv_mul_hi32(a, b); }
KV_HD uint32_t mul24_hi(uint32_t a, uint32_t b) { return kv_mul24_hi(a, b); }
KV_HD uint64_t pinv(uint64_t p) { return kv_pinv(p); }
KV_HD uint64_t mont_sqr(uint64_t x, uint64_t p, uint64_t ps) { return kv_mont_sqr(x, p, ps); }
KV_HD uint64_t mont_half(uint64_t x, uint64_t p) { return kv_mont_half(x, p); }
KV_HD uint64_t mont_out(uint64_t x, uint64_t p, uint64_t ps) { return kv_mont_out(x, p, ps); }
KV_HD uint64_t redc_step(uint64_t k, uint64_t p, uint64_t ps, uint32_t s, uint32_t mont_nstep) {
  return kv_redc_step(k, p, ps, s, mont_nstep);
}
KV_HD uint64_t redc_step_32(uint64_t k, uint64_t p, uint64_t ps, uint32_t s, uint32_t small_shift) {
  return kv_redc_step_32(k, p, ps, s, small_shift);
}
KV_HD uint32_t low_bit_index(uint64_t k) { return kv_low_bit_index(k); }

enum rejection_rule { reject_none, reject_24, reject_32 };

// How the check members differ (the macros of each kernel_member.h
// instance; a unit test holds the two to each other).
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

// The traits bits of a member's kernel_member.h instance (0 for others).
inline uint32_t body_traits_bits(gpu_kernel m) {
  switch (m) {
  case kern_d_check_more_ns: return kv_traits_d_check_more_ns();
  case kern_d_check_more_ns_small_kmax: return kv_traits_d_check_more_ns_small_kmax();
  case kern_d_check_more_ns_32: return kv_traits_d_check_more_ns_32();
  case kern_d_check_more_ns_24: return kv_traits_d_check_more_ns_24();
  case kern_d_check_more_ns_32_24: return kv_traits_d_check_more_ns_32_24();
  case kern_d_check_more_ns_small_kmax_fermi: return kv_traits_d_check_more_ns_small_kmax_fermi();
  case kern_d_check_more_ns_32_fermi: return kv_traits_d_check_more_ns_32_fermi();
  default: return 0;
  }
}

// The member's hit test of k = R(n) (kernel_member.h).
template <gpu_kernel member>
KV_HD uint32_t test_residue(const kv_constants& c, uint64_t k, uint32_t n, uint32_t end, uint32_t nstep) {
  if constexpr (member == kern_d_check_more_ns) return kv_test_d_check_more_ns(&c, k, n, end, nstep);
  else if constexpr (member == kern_d_check_more_ns_small_kmax)
    return kv_test_d_check_more_ns_small_kmax(&c, k, n, end, nstep);
  else if constexpr (member == kern_d_check_more_ns_32) return kv_test_d_check_more_ns_32(&c, k, n, end, nstep);
  else if constexpr (member == kern_d_check_more_ns_24) return kv_test_d_check_more_ns_24(&c, k, n, end, nstep);
  else if constexpr (member == kern_d_check_more_ns_32_24)
    return kv_test_d_check_more_ns_32_24(&c, k, n, end, nstep);
  else if constexpr (member == kern_d_check_more_ns_small_kmax_fermi)
    return kv_test_d_check_more_ns_small_kmax_fermi(&c, k, n, end, nstep);
  else {
    static_assert(member == kern_d_check_more_ns_32_fermi, "a stepping check member");
    return kv_test_d_check_more_ns_32_fermi(&c, k, n, end, nstep);
  }
}

} // namespace kv_kernel

KV_HD void d_start_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, uint64_t* Ps, uint64_t* K,
                           uint8_t* factor_found_arr) {
  kv_start_ns(&c, i, P, Ps, K, factor_found_arr);
}

template <gpu_kernel member>
KV_HD void d_check_more_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, const uint64_t* Ps, uint64_t* K,
                                uint32_t N, uint8_t* f, uint32_t shift) {
  if constexpr (member == kern_d_check_more_ns) kv_check_d_check_more_ns(&c, i, P, Ps, K, N, f, shift);
  else if constexpr (member == kern_d_check_more_ns_small_kmax)
    kv_check_d_check_more_ns_small_kmax(&c, i, P, Ps, K, N, f, shift);
  else if constexpr (member == kern_d_check_more_ns_32) kv_check_d_check_more_ns_32(&c, i, P, Ps, K, N, f, shift);
  else if constexpr (member == kern_d_check_more_ns_24) kv_check_d_check_more_ns_24(&c, i, P, Ps, K, N, f, shift);
  else if constexpr (member == kern_d_check_more_ns_32_24)
    kv_check_d_check_more_ns_32_24(&c, i, P, Ps, K, N, f, shift);
  else if constexpr (member == kern_d_check_more_ns_small_kmax_fermi)
    kv_check_d_check_more_ns_small_kmax_fermi(&c, i, P, Ps, K, N, f, shift);
  else {
    static_assert(member == kern_d_check_more_ns_32_fermi, "d_start_ns is not a check member");
    kv_check_d_check_more_ns_32_fermi(&c, i, P, Ps, K, N, f, shift);
  }
}

KV_HD void d_check_short_ns_body(const kv_constants& c, uint32_t i, const uint64_t* P, uint64_t* K, uint32_t N,
                                 uint8_t* factor_found_arr, uint32_t shift) {
  kv_check_short_ns(&c, i, P, K, N, factor_found_arr, shift);
}
