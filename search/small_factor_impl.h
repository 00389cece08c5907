// The lockstep search, compiled once per instruction set (small_factor.cpp,
// small_factor_avx2.cpp). Montgomery arithmetic with R = 2^16 in 16-bit
// lanes: for q < 2^15 and operands a < 2^16, b < q, (a*b + m*q)/2^16 < 2q
// < 2^16, so every REDC result fits a lane, and one conditional subtraction
// (an unsigned min) brings it below q.
#pragma once
#include <cstdint>

#include "search/small_factor.h"

// Internal linkage: each including file keeps its own copy, compiled with its
// own instruction set, and the linker cannot merge the two.
namespace small_factor_detail {
namespace {

// The block sizes, in primes: small first, since most numbers with a small
// divisor have one among the first primes; the last size repeats.
constexpr uint32_t block_sizes[] = {64, 128, 256, 512};
constexpr uint32_t max_block = 512;

// a*b*2^-16 mod q, reduced below q, in 16-bit lanes: the high halves of
// a*b and m*q plus the carry of their low halves, which sum to 0 mod 2^16,
// so the carry is 1 exactly when the low half of a*b is not 0.
inline uint16_t redc(uint16_t a, uint16_t b, uint16_t q, uint16_t qn) {
  const uint32_t s = uint32_t{a} * b;
  const uint16_t lo = static_cast<uint16_t>(s);
  const uint16_t m = static_cast<uint16_t>(lo * qn);
  const uint16_t r = static_cast<uint16_t>((s >> 16) + ((uint32_t{m} * q) >> 16) + (lo != 0));
  const uint16_t d = static_cast<uint16_t>(r - q);
  return d < r ? d : r; // r - q when r >= q (no wrap), else r
}

// One block of `len` primes from `at`: k mod q by Horner over 15-bit limbs,
// 2^n by square-and-double from the top bit, the product compared with
// -sign mod q.
inline bool search_block(const small_factor_tables& t, uint32_t at, uint32_t len, uint64_t k,
                         uint32_t n, int sign) {
  const uint16_t* __restrict q = t.q + at;
  const uint16_t* __restrict qn = t.qn + at;
  const uint16_t* __restrict one = t.one + at;
  const uint16_t* __restrict c15 = t.c15 + at;
  alignas(64) uint16_t kr[max_block];
  alignas(64) uint16_t x[max_block];
  // k*2^-60 mod q: five 15-bit limbs, the highest first; each step keeps the
  // value below q before a limb (< 2^15) is added, so it stays below 2^16.
  const uint16_t l4 = static_cast<uint16_t>(k >> 60);
  for (uint32_t i = 0; i < len; ++i) kr[i] = l4;
  for (int s = 45; s >= 0; s -= 15) {
    const uint16_t limb = static_cast<uint16_t>((k >> s) & 0x7FFFu);
    // REDC(kr * Mont(2^15)) = kr*2^15 mod q.
    for (uint32_t i = 0; i < len; ++i) kr[i] = static_cast<uint16_t>(redc(kr[i], c15[i], q[i], qn[i]) + limb);
  }
  // kr now is k mod q, below q + 2^15 < 2^16. x = 2^n in Montgomery form.
  for (uint32_t i = 0; i < len; ++i) x[i] = one[i];
  for (int b = 31 - __builtin_clz(n); b >= 0; --b) {
    for (uint32_t i = 0; i < len; ++i) x[i] = redc(x[i], x[i], q[i], qn[i]);
    if ((n >> b) & 1u) {
      for (uint32_t i = 0; i < len; ++i) {
        const uint16_t y = static_cast<uint16_t>(2 * x[i]);
        const uint16_t d = static_cast<uint16_t>(y - q[i]);
        x[i] = d < y ? d : y;
      }
    }
  }
  // REDC(kr * Mont(2^n)) = k*2^n mod q; q divides k*2^n + sign when it is
  // q - 1 (sign +1) or 1 (sign -1).
  uint32_t hit = 0;
  if (sign > 0) {
    for (uint32_t i = 0; i < len; ++i) hit |= redc(kr[i], x[i], q[i], qn[i]) == static_cast<uint16_t>(q[i] - 1);
  } else {
    for (uint32_t i = 0; i < len; ++i) hit |= redc(kr[i], x[i], q[i], qn[i]) == 1;
  }
  return hit != 0;
}

inline bool search_all(const small_factor_tables& t, uint64_t k, uint32_t n, int sign) {
  uint32_t at = 0;
  for (uint32_t b = 0; at < t.count; b += b + 1 < sizeof block_sizes / sizeof block_sizes[0]) {
    uint32_t len = block_sizes[b];
    if (len > t.count - at) len = t.count - at;
    if (search_block(t, at, len, k, n, sign)) return true;
    at += len;
  }
  return false;
}

} // namespace
} // namespace small_factor_detail
