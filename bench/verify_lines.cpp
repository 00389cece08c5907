// kv-bench-verify-lines FILE COUNT: writes COUNT true factor lines
// "p | k*2^n+1" for korvane-verify's benchmark: the first primes from 2^40
// up, each with the n from 64 to 1063 at which -2^-n mod p is odd: that is
// k (below p, as the program writes it), and no line repeats. 2^-n is
// stepped by halving mod p.
#include <cstdio>
#include <cstdlib>

#include "verify/verify_arith.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: kv-bench-verify-lines FILE COUNT\n");
    return 2;
  }
  const unsigned long long count = strtoull(argv[2], nullptr, 10);
  FILE* out = fopen(argv[1], "w");
  if (!out) {
    perror(argv[1]);
    return 2;
  }
  unsigned long long written = 0;
  uint64_t p = (uint64_t{1} << 40) + 1;
  while (written < count) {
    while (!verify_is_prime(p)) p += 2;
    uint64_t u = 1; // 2^-n mod p
    for (uint32_t n = 1; n < 64 + 1000 && written < count; ++n) {
      u = (u & 1) ? (u + p) / 2 : u / 2;
      if (n < 64) continue;
      const uint64_t k = p - u; // k*2^n = -1 mod p
      if ((k & 1) == 0) continue;
      fprintf(out, "%llu | %llu*2^%u+1\n", static_cast<unsigned long long>(p), static_cast<unsigned long long>(k), n);
      ++written;
    }
    p += 2;
  }
  return fclose(out) == 0 ? 0 : 2;
}
