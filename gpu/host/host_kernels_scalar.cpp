// The plain and the scalar paths of the host backend, the call plan and the
// kernel's exact test that every fast path shares, and the choice of path.
// The scalar path walks host_scalar_lanes entries side by side: one entry's
// step is a chain of two multiplies (about 8 cycles of latency), so
// independent entries keep the multiplier busy every cycle.
#include "gpu/host/host_kernels.h"

#include "gpu/host/host_kernels_lanes.h"
#include "gpu/host/host_tunables.h"
#include "gpu/kernels/kernels.h"

namespace {

template <gpu_kernel member>
void plain_check(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  for (uint32_t i = a; i < b; ++i) d_check_more_ns_body<member>(c, i, g.P, g.Ps, g.K, g.N, g.factor_found_arr, g.shift);
}

void plain_start(const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  for (uint32_t i = a; i < b; ++i) d_start_ns_body(c, i, g.P, g.Ps, g.K, g.factor_found_arr);
}

template <gpu_kernel member>
uint32_t member_test(const host_check_plan& pl, const kv_constants& c, uint64_t k, uint32_t n) {
  return kv_kernel::test_residue<member>(c, k, n, pl.end, pl.test_nstep);
}

} // namespace

bool host_make_check_plan(gpu_kernel member, const kv_constants& c, uint32_t N, host_check_plan* plan) {
  if (member <= kern_d_start_ns || member >= kern_d_check_short_ns) return false;
  const kv_kernel::member_traits tr = kv_kernel::traits_of(member);
  const uint32_t s = tr.two_steps ? 32 : c.nstep;
  // The shift constant the member's step reads must be the one of its s.
  if (s == 0 || s > 62) return false;
  if (tr.narrow && (s > 32 || (!tr.two_steps && c.mont_nstep_small != 32 - s))) return false;
  if (!tr.narrow && c.mont_nstep != 64 - s) return false;
  uint32_t end = N + c.kernel_nstep;
  if (end > c.nmax) end = c.nmax;
  // n must climb from N past end without wrapping: then the do-while runs
  // ceil((end - N)/rep) times.
  const uint32_t rep = tr.two_steps ? 64 : s;
  if (end <= N || end > UINT32_MAX - rep) return false;
  const uint32_t reps = (end - N + rep - 1) / rep;
  const uint32_t n_final = N + reps * rep;
  plan->member = member;
  plan->N = N;
  plan->end = end;
  plan->steps = tr.two_steps ? 2 * reps : reps;
  plan->s = s;
  plan->test_nstep = tr.two_steps ? 32 : c.nstep;
  plan->store_k = n_final < c.nmax;
  plan->kmax_filter = tr.narrow ? static_cast<uint32_t>(c.kmax) : c.kmax;
  return true;
}

uint32_t host_exact_test(const host_check_plan& pl, const kv_constants& c, uint64_t k, uint32_t j) {
  // Step j tests at n = N + j*s: the second test of an nstep-32 repetition
  // is at its n + 32.
  const uint32_t n = pl.N + j * pl.s;
  switch (pl.member) {
  case kern_d_check_more_ns: return member_test<kern_d_check_more_ns>(pl, c, k, n);
  case kern_d_check_more_ns_small_kmax: return member_test<kern_d_check_more_ns_small_kmax>(pl, c, k, n);
  case kern_d_check_more_ns_32: return member_test<kern_d_check_more_ns_32>(pl, c, k, n);
  case kern_d_check_more_ns_24: return member_test<kern_d_check_more_ns_24>(pl, c, k, n);
  case kern_d_check_more_ns_32_24: return member_test<kern_d_check_more_ns_32_24>(pl, c, k, n);
  case kern_d_check_more_ns_small_kmax_fermi: return member_test<kern_d_check_more_ns_small_kmax_fermi>(pl, c, k, n);
  case kern_d_check_more_ns_32_fermi: return member_test<kern_d_check_more_ns_32_fermi>(pl, c, k, n);
  default: return 0;
  }
}

void host_run_plain(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  switch (kernel) {
  case kern_d_start_ns: plain_start(c, g, a, b); break;
  case kern_d_check_more_ns: plain_check<kern_d_check_more_ns>(c, g, a, b); break;
  case kern_d_check_more_ns_small_kmax: plain_check<kern_d_check_more_ns_small_kmax>(c, g, a, b); break;
  case kern_d_check_more_ns_32: plain_check<kern_d_check_more_ns_32>(c, g, a, b); break;
  case kern_d_check_more_ns_24: plain_check<kern_d_check_more_ns_24>(c, g, a, b); break;
  case kern_d_check_more_ns_32_24: plain_check<kern_d_check_more_ns_32_24>(c, g, a, b); break;
  case kern_d_check_more_ns_small_kmax_fermi: plain_check<kern_d_check_more_ns_small_kmax_fermi>(c, g, a, b); break;
  case kern_d_check_more_ns_32_fermi: plain_check<kern_d_check_more_ns_32_fermi>(c, g, a, b); break;
  case kern_d_check_short_ns:
    for (uint32_t i = a; i < b; ++i) d_check_short_ns_body(c, i, g.P, g.K, g.N, g.factor_found_arr, g.shift);
    break;
  default: break;
  }
}

void host_run_scalar(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  lanes_run_kernel<host_scalar_lanes>(kernel, c, g, a, b);
}

bool host_path_available(host_path path) {
  switch (path) {
  case host_path_plain:
  case host_path_scalar: return true;
#if defined(KV_HOST_SIMD) && defined(__x86_64__)
  case host_path_bmi2: return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  case host_path_avx2:
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  case host_path_avx512: return host_cpu_has_avx512(false);
  case host_path_ifma: return host_cpu_has_avx512(true);
#endif
  default: return false;
  }
}

const char* host_path_name(host_path path) {
  switch (path) {
  case host_path_plain: return "plain";
  case host_path_scalar: return "scalar";
  case host_path_bmi2: return "bmi2";
  case host_path_avx2: return "avx2";
  case host_path_avx512: return "avx512";
  case host_path_ifma: return "ifma";
  default: return "?";
  }
}

void host_run_path(host_path path, gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a,
                   uint32_t b) {
  switch (path) {
  case host_path_scalar: host_run_scalar(kernel, c, g, a, b); break;
#ifdef KV_HOST_SIMD
  case host_path_bmi2: host_run_bmi2(kernel, c, g, a, b); break;
  case host_path_avx2: host_run_avx2(kernel, c, g, a, b); break;
  case host_path_avx512: host_run_avx512(kernel, c, g, a, b); break;
  case host_path_ifma: host_run_ifma(kernel, c, g, a, b); break;
#endif
  default: host_run_plain(kernel, c, g, a, b); break;
  }
}
