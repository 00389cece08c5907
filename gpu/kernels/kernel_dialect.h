// The few words in which the kernel bodies differ between their three
// compilers: OpenCL C 1.2 (KV_DIALECT_OPENCL), CUDA device code
// (__CUDA_ARCH__) and host C++. Types, the function qualifier, the address
// space of the arrays, and the primitives: 64x64 and 32x32 high multiplies,
// 32-bit multiply-adds, a 64-bit shift defined for any count, the 24-bit
// high multiply of the 24-bit rule, and a float's bit pattern.
// Every primitive gives the same value in every dialect (kv_shr64 for the
// counts and values it is defined for).
#ifndef KV_KERNEL_DIALECT_H
#define KV_KERNEL_DIALECT_H

#if defined(__OPENCL_VERSION__) || defined(__OPENCL_C_VERSION__)
#define KV_DIALECT_OPENCL 1
#endif

#ifdef KV_DIALECT_OPENCL
typedef ulong kv_u64;
typedef uint kv_u32;
typedef int kv_i32;
typedef uchar kv_u8;
#define KV_FN static inline
#define KV_GLOBAL __global
#define KV_U64(x) ((ulong)(x))
#define KV_U32(x) ((uint)(x))
#else
#include <stdint.h>
typedef uint64_t kv_u64;
typedef uint32_t kv_u32;
typedef int32_t kv_i32;
typedef uint8_t kv_u8;
#ifdef __CUDACC__
#define KV_FN __host__ __device__ static inline
#else
#define KV_FN static inline
#endif
#define KV_GLOBAL
#define KV_U64(x) ((kv_u64)(x))
#define KV_U32(x) ((kv_u32)(x))
#if !defined(__CUDA_ARCH__)
#include <string.h>
#endif
#endif

// hi64(a*b).
KV_FN kv_u64 kv_mul_hi64(kv_u64 a, kv_u64 b) {
#if defined(KV_DIALECT_OPENCL)
  return mul_hi(a, b);
#elif defined(__CUDA_ARCH__)
  return __umul64hi(a, b);
#else
  return (kv_u64)(((unsigned __int128)a * b) >> 64);
#endif
}

// hi32(a*b).
KV_FN kv_u32 kv_mul_hi32(kv_u32 a, kv_u32 b) {
#if defined(KV_DIALECT_OPENCL)
  return mul_hi(a, b);
#elif defined(__CUDA_ARCH__)
  return __umulhi(a, b);
#else
  return (kv_u32)(((kv_u64)a * b) >> 32);
#endif
}

// hi32(a*b + c), the sum taken in 64 bits (so it may carry into the high
// word). On CUDA one 32x32+64-bit multiply-add whose high word is a 32-bit
// value to ptxas, which then adds it to a 64-bit word without zero-extension
// moves.
KV_FN kv_u32 kv_mul_hi32_add(kv_u32 a, kv_u32 b, kv_u32 c) {
#if defined(__CUDA_ARCH__)
  kv_u32 r;
  asm("{\n\t.reg .u32 l;\n\tmad.lo.cc.u32 l, %1, %2, %3;\n\tmadc.hi.u32 %0, %1, %2, 0;\n\t}"
      : "=r"(r)
      : "r"(a), "r"(b), "r"(c));
  return r;
#else
  return (kv_u32)(((kv_u64)a * b + c) >> 32);
#endif
}

// a*b + c as a 32x32+64-bit multiply-add (on CUDA kept as one, so that the
// compiler does not move c's terms after the product).
KV_FN kv_u64 kv_mul_wide_add(kv_u32 a, kv_u32 b, kv_u64 c) {
#if defined(__CUDA_ARCH__)
  kv_u64 r;
  asm("mad.wide.u32 %0, %1, %2, %3;" : "=l"(r) : "r"(a), "r"(b), "l"(c));
  return r;
#else
  return (kv_u64)a * b + c;
#endif
}

// x itself; on CUDA a value the optimiser cannot see through, so that an
// update made on a rare branch is not turned into work on every path.
KV_FN kv_u32 kv_opaque(kv_u32 x) {
#if defined(__CUDA_ARCH__)
  asm("" : "+r"(x));
#endif
  return x;
}

// f with bit 0 set when hit is not 0. On CUDA a predicated OR on the rare
// hit, kept so (kv_opaque) rather than a select and an OR on every call;
// elsewhere the plain OR, which the OpenCL compilers do better with.
KV_FN kv_u32 kv_flag_if(kv_u32 f, kv_u32 hit) {
#if defined(__CUDA_ARCH__)
  if (hit) f = kv_opaque(f | 1u);
  return f;
#else
  return f | (hit ? 1u : 0u);
#endif
}

// x >> t for t < 64; for larger t a defined value, which for x = 0 is 0 in
// every dialect (PTX's shift gives 0, OpenCL's and the host's take t mod 64).
KV_FN kv_u64 kv_shr64(kv_u64 x, kv_u32 t) {
#if defined(KV_DIALECT_OPENCL)
  return x >> t;
#elif defined(__CUDA_ARCH__)
  kv_u64 r;
  asm("shr.b64 %0, %1, %2;" : "=l"(r) : "l"(x), "r"(t));
  return r;
#else
  return x >> (t & 63);
#endif
}

// Bits 16..47 of the 48-bit product of the low 24 bits of a and b (CUDA's
// mul24.hi; OpenCL has only the low half of a 24-bit product).
KV_FN kv_u32 kv_mul24_hi(kv_u32 a, kv_u32 b) {
#if defined(__CUDA_ARCH__)
  kv_u32 r;
  asm("mul24.hi.u32 %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));
  return r;
#else
  return (kv_u32)(((kv_u64)(a & 0xFFFFFFu) * (b & 0xFFFFFFu)) >> 16);
#endif
}

// The bit pattern of f.
KV_FN kv_u32 kv_float_bits(float f) {
#if defined(KV_DIALECT_OPENCL)
  return as_uint(f);
#elif defined(__CUDA_ARCH__)
  return __float_as_uint(f);
#else
  kv_u32 u;
  memcpy(&u, &f, sizeof u);
  return u;
#endif
}

#endif
