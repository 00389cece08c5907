// The OpenCL C 1.2 kernels: thin wrappers around the shared bodies of
// kernel_bodies.h, one per kernel of the binding plus the layout check. The
// build embeds this file with its includes expanded (embed_kernel_source.cmake)
// and the backend builds it with clBuildProgram when a device is opened.
// Every kernel takes the constants record by value as its first argument;
// work-item i = (group & 0xFFFF)*128 + local id serves entry i.
#include "gpu/kernels/kernel_bodies.h"

KV_FN kv_u32 kv_entry(void) { return (((kv_u32)get_group_id(0) & 0xFFFFu) * 128u) + (kv_u32)get_local_id(0); }

__kernel void d_start_ns(const kv_constants c, __global const ulong* P, __global ulong* Ps, __global ulong* K,
                         __global uchar* factor_found_arr) {
  kv_start_ns(&c, kv_entry(), P, Ps, K, factor_found_arr);
}

#ifdef KV_TEST_FAULT
// Test only (built with -DKV_TEST_FAULT through KV_TEST_OPENCL_OPTIONS): a
// device that gets entry 0's flag byte wrong in every call that starts a
// subsection, for the tests of the device self-test.
#define KV_PLANTED_FAULT(f, shift) \
  if ((shift) == 1 && kv_entry() == 0) (f)[0] ^= 1
#else
#define KV_PLANTED_FAULT(f, shift) (void)0
#endif

#define KV_CHECK_KERNEL(name)                                                                                      \
  __kernel void name(const kv_constants c, __global const ulong* P, __global const ulong* Ps, __global ulong* K,   \
                     const uint N, __global uchar* factor_found_arr, const uint shift) {                           \
    KV_CAT(kv_check_, name)(&c, kv_entry(), P, Ps, K, N, factor_found_arr, shift);                                 \
    KV_PLANTED_FAULT(factor_found_arr, shift);                                                                     \
  }

KV_CHECK_KERNEL(d_check_more_ns)
KV_CHECK_KERNEL(d_check_more_ns_small_kmax)
KV_CHECK_KERNEL(d_check_more_ns_32)
KV_CHECK_KERNEL(d_check_more_ns_24)
KV_CHECK_KERNEL(d_check_more_ns_32_24)
KV_CHECK_KERNEL(d_check_more_ns_small_kmax_fermi)
KV_CHECK_KERNEL(d_check_more_ns_32_fermi)

__kernel void d_check_short_ns(const kv_constants c, __global const ulong* P, __global const ulong* Ps,
                               __global ulong* K, const uint N, __global uchar* factor_found_arr, const uint shift) {
  (void)Ps;
  kv_check_short_ns(&c, kv_entry(), P, K, N, factor_found_arr, shift);
  KV_PLANTED_FAULT(factor_found_arr, shift);
}

// The record as this compiler lays it out: every field back as a 64-bit
// word, in declaration order, for the host's check of the argument layout.
__kernel void kv_constants_layout(const kv_constants c, __global ulong* out) {
  out[0] = c.kmax;
  out[1] = c.kmin;
  out[2] = c.nmin;
  out[3] = c.nmax;
  out[4] = c.nstep;
  out[5] = c.kernel_nstep;
  out[6] = c.search_proth;
  out[7] = (ulong)(long)c.bbits;
  out[8] = c.mont_nstep;
  out[9] = c.mont_nstep_small;
  out[10] = c.r0;
}
