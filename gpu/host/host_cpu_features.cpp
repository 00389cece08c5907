// Whether this CPU and its OS can run the AVX-512 paths of the host backend:
// the CPUID feature bits, and XGETBV's XCR0 saying that the OS saves the
// SSE, AVX, opmask and both ZMM halves (bits 1, 2, 5, 6, 7) on a context
// switch. Built with the baseline instruction set; read once.
#include "gpu/host/host_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>

namespace {

struct avx512_support {
  bool base = false, ifma = false;
};

avx512_support probe() {
  avx512_support out;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return out;
  const bool osxsave = (c >> 27) & 1;
  if (!osxsave) return out;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0xE6u) != 0xE6u) return out;
  if (__get_cpuid_max(0, nullptr) < 7) return out;
  __cpuid_count(7, 0, a, b, c, d);
  const auto bit = [](unsigned r, int i) { return ((r >> i) & 1u) != 0; };
  const bool avx2 = bit(b, 5), bmi1 = bit(b, 3), bmi2 = bit(b, 8);
  const bool f = bit(b, 16), dq = bit(b, 17), bw = bit(b, 30), vl = bit(b, 31);
  out.base = avx2 && bmi1 && bmi2 && f && dq && bw && vl;
  out.ifma = out.base && bit(b, 21);
  return out;
}

} // namespace

bool host_cpu_has_avx512(bool with_ifma) {
  static const avx512_support s = probe();
  return with_ifma ? s.ifma : s.base;
}
#else
bool host_cpu_has_avx512(bool) { return false; }
#endif
