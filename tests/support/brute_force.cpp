// Brute-force factor reference: see brute_force.h.
#include "tests/support/brute_force.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

uint64_t ref_mulmod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t ref_powmod(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1 % m;
  b %= m;
  while (e) {
    if (e & 1) r = ref_mulmod(r, b, m);
    b = ref_mulmod(b, b, m);
    e >>= 1;
  }
  return r;
}

// Deterministic Miller-Rabin below 2^64 (the seven bases of Jim Sinclair).
static bool ref_is_prime_mr(uint64_t n) {
  if (n < 2) return false;
  uint64_t d = n - 1;
  int s = 0;
  while (!(d & 1)) d >>= 1, ++s;
  for (uint64_t a : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
    a %= n;
    if (a == 0) continue;
    uint64_t x = ref_powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool witness = true;
    for (int i = 1; i < s && witness; ++i) {
      x = ref_mulmod(x, x, n);
      if (x == n - 1) witness = false;
    }
    if (witness) return false;
  }
  return true;
}

// Above 2^48 the primes up to sqrt(hi) are too many to sieve with: strike the
// multiples of the primes below 2^16, then test the survivors one by one.
static std::vector<uint64_t> reference_primes_mr(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> small;
  {
    std::vector<uint8_t> is(1 << 16, 1);
    for (uint64_t i = 2; i < is.size(); ++i) {
      if (!is[i]) continue;
      small.push_back(i);
      for (uint64_t j = i * i; j < is.size(); j += i) is[j] = 0;
    }
  }
  std::vector<uint64_t> out;
  const uint64_t seg = 1 << 20;
  for (uint64_t a = lo; a < hi; a += seg) {
    uint64_t b = std::min(hi, a + seg);
    std::vector<uint8_t> is(b - a, 1);
    for (uint64_t q : small)
      for (uint64_t x = std::max(q * q, (a + q - 1) / q * q); x < b; x += q) is[x - a] = 0;
    for (uint64_t x = a; x < b; ++x)
      if (is[x - a] && x >= 3 && (x & 1) && ref_is_prime_mr(x)) out.push_back(x);
  }
  return out;
}

std::vector<uint64_t> reference_primes(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> out;
  if (hi <= lo) return out;
  if (hi > (uint64_t{1} << 48)) return reference_primes_mr(lo, hi);
  uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(hi))) + 2;
  while (root * root > hi) --root;
  std::vector<uint8_t> small(root + 1, 1);
  std::vector<uint64_t> trial;
  for (uint64_t i = 2; i <= root; ++i) {
    if (!small[i]) continue;
    trial.push_back(i);
    for (uint64_t j = i * i; j <= root; j += i) small[j] = 0;
  }
  const uint64_t seg = 1 << 22;
  for (uint64_t a = lo; a < hi; a += seg) {
    uint64_t b = std::min(hi, a + seg);
    std::vector<uint8_t> is(b - a, 1);
    for (uint64_t q : trial) {
      uint64_t start = std::max(q * q, (a + q - 1) / q * q);
      for (uint64_t x = start; x < b; x += q) is[x - a] = 0;
    }
    for (uint64_t x = a; x < b; ++x)
      if (is[x - a] && x >= 3 && (x & 1)) out.push_back(x);
  }
  return out;
}

static bool has_odd_factor_below_2_15(uint64_t k, uint32_t n, int sign) {
  static std::vector<uint32_t> qs = [] {
    std::vector<uint32_t> v;
    for (uint64_t p : reference_primes(3, 1u << 15)) v.push_back(static_cast<uint32_t>(p));
    return v;
  }();
  for (uint32_t q : qs) {
    uint64_t r = ref_mulmod(k % q, ref_powmod(2, n, q), q);
    r = sign > 0 ? (r + 1) % q : (r + q - 1) % q;
    if (r == 0) return true;
  }
  return false;
}

static std::string line_of(uint64_t p, uint64_t k, uint32_t n, int sign) {
  char buf[96];
  snprintf(buf, sizeof buf, "%llu | %llu*2^%u%+d", static_cast<unsigned long long>(p),
           static_cast<unsigned long long>(k), n, sign);
  return buf;
}

std::set<std::string> brute_force_factor_lines(const factor_query& q) {
  std::set<std::string> lines;
  // The program moves each k bound onto the residue class modshift mod modulus
  // within its own block of modulus integers.
  uint64_t kmin = q.modulus * (q.kmin / q.modulus) + q.modshift;
  uint64_t kmax = q.modulus * (q.kmax / q.modulus) + q.modshift;
  for (uint64_t p : reference_primes(q.pmin, q.pmax)) {
    uint64_t inv2 = (p + 1) / 2;
    uint64_t r = ref_powmod(inv2, q.nmin, p); // 2^-nmin mod p
    for (uint32_t n = q.nmin; n < q.nmax; ++n) {
      uint64_t k = q.sign > 0 ? p - r : r;
      if ((k & 1) && k >= kmin && k <= kmax && k == q.modulus * (k / q.modulus) + q.modshift) {
        bool keep = q.candidates ? q.candidates->count({k, n}) > 0
                                 : !has_odd_factor_below_2_15(k, n, q.sign);
        if (keep) lines.insert(line_of(p, k, n, q.sign));
      }
      r = ref_mulmod(r, inv2, p);
    }
  }
  return lines;
}

std::vector<std::string> factor_line_list(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    unsigned long long p, k;
    unsigned n;
    int s;
    char tail;
    if (sscanf(line.c_str(), "%llu | %llu*2^%u%d%c", &p, &k, &n, &s, &tail) == 4)
      lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::set<std::string> factor_lines_in(const std::string& text) {
  auto list = factor_line_list(text);
  return {list.begin(), list.end()};
}
