// The values of the eleven device constants as one record of 56 bytes, which
// every launch carries by value: a kernel parameter on a GPU (CUDA and
// OpenCL), fixed at the launch, and a copy in each queued launch on the host
// backend. Written in the kernels' C subset, so that OpenCL C lays it out as
// C++ does (the OpenCL backend checks the offsets on the device).
#ifndef KV_KERNEL_CONSTANTS_H
#define KV_KERNEL_CONSTANTS_H
#include "gpu/kernels/kernel_dialect.h"

typedef struct kv_constants {
  kv_u64 kmax;             // d_kmax
  kv_u64 kmin;             // d_kmin
  kv_u32 nmin;             // d_nmin
  kv_u32 nmax;             // d_nmax
  kv_u32 nstep;            // d_nstep
  kv_u32 kernel_nstep;     // d_kernel_nstep
  kv_u32 search_proth;     // d_search_proth
  kv_i32 bbits;            // d_bbits
  kv_u32 mont_nstep;       // d_mont_nstep = 64 - nstep
  kv_u32 mont_nstep_small; // d_mont_nstep_small = 32 - nstep (mod 2^32)
  kv_u64 r0;               // d_r0
} kv_constants;

#ifndef KV_DIALECT_OPENCL
static_assert(sizeof(kv_constants) == 56, "the record a launch carries");
#endif
#endif
