// The host backend's fast code paths for the kernels of kernels.h. A path may
// group and order the per-entry work as it likes, but every flag byte, Ps and
// K it writes is the value the kernel body writes for that entry.
// A check call steps k -> k*2^-s mod p. For 1 <= k <= p, odd ps and p < 2^62
// both kernel forms give t = (k + M*p)/2^s with M = k*ps mod 2^s, which is
// ceil(k/2^s) + hi64((k*(ps << (64-s))) * p) (M is 0 just when 2^s | k), and
// t lies in [1, p], so their final "t > p: t - p" never applies.
// Hit test: a hit needs q = k >> ctz(k) <= kmax (lo(kmax) in the 32-bit
// members), so every step that passes that filter gets the kernel's own test.
#pragma once
#include <cstdint>

#include "gpu/kernels/kernel_constants.h"
#include "gpu/runtime.h"

enum host_path : int {
  host_path_plain,  // the kernel bodies, one entry at a time
  host_path_scalar, // interleaved 64-bit scalar steps, baseline x86-64 (always available)
  host_path_bmi2,   // the same loop built with BMI1/BMI2 (tzcnt, shrx, mulx)
  host_path_avx2,   // 4-lane AVX2 steps of the 32-bit form, BMI2 scalar for the rest
  host_path_avx512, // 8-lane AVX-512 steps of both forms, the start kernel on BMI2
  host_path_ifma,   // 52-bit multiply-adds (AVX-512 IFMA) for p < 2^52, the AVX-512 path above
  host_path_count
};

// What one check call does to every entry, derived from the constants and N.
struct host_check_plan {
  gpu_kernel member;
  uint32_t N, end;     // the call's first n and its end (the kernel's end)
  uint32_t steps;      // residue steps per entry (two per nstep-32 repetition)
  uint32_t s;          // n values per step: 32 in the nstep-32 members, else nstep
  uint32_t test_nstep; // the nstep argument of the kernel's test
  bool store_k;        // the walk stops below nmax, so K is rewritten
  uint64_t kmax_filter; // hit => q <= kmax_filter
};

// False when the call is outside what the fast paths cover (a wrapping n, an
// nstep the member's form cannot take, inconsistent shift constants); the
// plain bodies then run it.
bool host_make_check_plan(gpu_kernel member, const kv_constants& c, uint32_t N, host_check_plan* plan);

// The entries a fast path may take: 1 <= K <= P, Ps odd, P < 2^62. Any other
// entry runs through the kernel body. (Internal linkage: the files built
// with wider instructions must not share a copy with the baseline ones.)
static inline bool host_fast_entry(uint64_t p, uint64_t ps, uint64_t k) {
  return k != 0 && k <= p && (ps & 1) != 0 && p < (uint64_t{1} << 62);
}

// The kernel's test of residue k at step j of the planned call.
uint32_t host_exact_test(const host_check_plan& plan, const kv_constants& c, uint64_t k, uint32_t j);

// Entries [a, b) of one launch, each path in its own way. A path's function
// is only called where host_path_available() says the CPU can run it.
void host_run_plain(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_scalar(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_bmi2(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_avx2(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_avx512(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_ifma(gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b);
void host_run_path(host_path path, gpu_kernel kernel, const kv_constants& c, const gpu_kernel_args& g, uint32_t a,
                   uint32_t b);
bool host_path_available(host_path path);
const char* host_path_name(host_path path);

// For the AVX2 file: the BMI2 scalar loop over entries [a, b) of a planned
// call, and the flag bits that steps [from, from + count) of one entry set,
// starting from the residue k at step `from`.
void host_bmi2_check_entries(const host_check_plan& plan, const kv_constants& c, const gpu_kernel_args& g,
                             uint32_t a, uint32_t b);
uint32_t host_bmi2_replay(const host_check_plan& plan, const kv_constants& c, uint64_t k, uint64_t p, uint64_t ps,
                          uint32_t from, uint32_t count);

// For the IFMA file: the AVX-512 check loop over entries [a, b) of a planned call.
void host_avx512_check_entries(const host_check_plan& plan, const kv_constants& c, const gpu_kernel_args& g,
                               uint32_t a, uint32_t b);

// CPUID and XGETBV: AVX-512 F, BW, VL and DQ (with IFMA when asked), AVX2,
// BMI1 and BMI2, and an OS that saves the opmask and ZMM state.
bool host_cpu_has_avx512(bool with_ifma);
