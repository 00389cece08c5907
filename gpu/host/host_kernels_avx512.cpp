// The AVX-512 path of the host backend (this file alone, with the IFMA one,
// is compiled with -mavx512f/bw/vl/dq; it runs only where
// host_path_available(host_path_avx512): CPUID and the OS's ZMM and opmask
// state). Check calls step eight entries per vector (host_kernels_zmm.h):
// the kernels' 32-bit form with 32x32-bit products when s <= 32, whatever
// the member (both forms give the same value for fast entries,
// host_kernels.h), the 64-bit form above. The start kernel runs on the BMI2
// path's interleaved scalar lanes (a 64x64-bit product is four vector
// products here), d_check_short_ns on the AVX2 path.
#include "gpu/host/host_kernels.h"

#include "gpu/host/host_kernels_zmm.h"

void host_avx512_check_entries(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g,
                               uint32_t a, uint32_t b) {
  const zmm_filter filter = zmm_filter_for(pl);
  const zmm_block_fn block = pl.s <= 32 ? zmm_block_for<zmm_form32>(filter) : zmm_block_for<zmm_form64>(filter);
  uint32_t i = a;
  for (; i + zmm_lanes <= b; i += zmm_lanes) {
    if (zmm_block_fast(g, i, uint64_t{1} << 62))
      block(pl, c, g, i);
    else
      host_bmi2_check_entries(pl, c, g, i, i + zmm_lanes);
  }
  if (i < b) host_bmi2_check_entries(pl, c, g, i, b);
}

void host_run_avx512(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  if (kernel == kern_d_check_short_ns) {
    host_run_avx2(kernel, c, g, a, b);
    return;
  }
  host_check_plan pl;
  if (kernel == kern_d_start_ns || !host_make_check_plan(kernel, c, g.N, &pl)) {
    host_run_bmi2(kernel, c, g, a, b);
    return;
  }
  host_avx512_check_entries(pl, c, g, a, b);
}
