// The values of the eleven device constants as one record of 56 bytes, which
// every launch carries by value: a kernel parameter on a GPU, fixed at the
// launch, and a copy in each queued launch on the host backend.
#pragma once
#include <cstdint>

#ifdef __CUDACC__
#define KV_HD __host__ __device__ inline
#else
#define KV_HD inline
#endif

struct kv_constants {
  uint64_t kmax;             // d_kmax
  uint64_t kmin;             // d_kmin
  uint32_t nmin;             // d_nmin
  uint32_t nmax;             // d_nmax
  uint32_t nstep;            // d_nstep
  uint32_t kernel_nstep;     // d_kernel_nstep
  uint32_t search_proth;     // d_search_proth
  int32_t bbits;             // d_bbits
  uint32_t mont_nstep;       // d_mont_nstep = 64 - nstep
  uint32_t mont_nstep_small; // d_mont_nstep_small = 32 - nstep (mod 2^32)
  uint64_t r0;               // d_r0
};
static_assert(sizeof(kv_constants) == 56, "the record a launch carries");
