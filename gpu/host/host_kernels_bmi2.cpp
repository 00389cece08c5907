// The scalar check loop of host_kernels_lanes.h built with BMI1/BMI2 (this
// file alone is compiled with -mbmi -mbmi2): tzcnt, shrx and mulx take any
// register, which saves the moves around cl and rdx:rax of the baseline loop.
// Run only where host_path_available(host_path_bmi2) is true.
#include "gpu/host/host_kernels.h"

#include "gpu/host/host_kernels_lanes.h"
#include "gpu/host/host_tunables.h"

void host_bmi2_check_entries(const host_check_plan& pl, const kv_constants& c, const gpu_kernel_args& g, uint32_t a,
                             uint32_t b) {
  lanes_check_entries<host_bmi2_lanes>(pl, c, g, a, b);
}

uint32_t host_bmi2_replay(const host_check_plan& pl, const kv_constants& c, uint64_t k, uint64_t p, uint64_t ps,
                          uint32_t from, uint32_t count) {
  return lanes_replay(pl, c, k, p, ps, from, count);
}

void host_run_bmi2(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  lanes_run_kernel<host_bmi2_lanes>(kernel, c, g, a, b);
}
