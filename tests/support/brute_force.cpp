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

// Deterministic Miller-Rabin below 2^64 (the seven bases of Jim Sinclair),
// after trial division by the primes up to 37 so that no base is a multiple
// of a small n.
bool ref_is_prime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
    if (n % q == 0) return n == q;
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
      if (is[x - a] && x >= 3 && (x & 1) && ref_is_prime(x)) out.push_back(x);
  }
  return out;
}

factor_query ref_query(uint64_t pmin, uint64_t pmax, uint64_t kmin, uint64_t kmax, uint32_t nmin, uint32_t nmax,
                       int sign, uint32_t modulus, uint32_t modshift) {
  factor_query q;
  q.pmin = pmin;
  q.pmax = pmax;
  q.kmin = kmin;
  q.kmax = kmax;
  q.nmin = nmin;
  q.nmax = nmax;
  q.sign = sign;
  q.modulus = modulus;
  q.modshift = modshift;
  return q;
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

std::vector<uint64_t> ref_primes_from(uint64_t pmin, uint32_t count) {
  uint64_t width = static_cast<uint64_t>(count * std::log(static_cast<double>(pmin)) * 1.3) + 4096;
  for (;;) {
    std::vector<uint64_t> p = reference_primes(pmin, pmin + width);
    if (p.size() >= count) {
      p.resize(count);
      return p;
    }
    width *= 2;
  }
}

bool ref_has_small_factor(uint64_t k, uint32_t n, int sign) {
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

// A prime pmin <= p < 2^62 dividing k*2^m + sign for an odd k in [kmin,
// kmax]: p = (k*2^m + sign)/c, where for each small odd c the class of k
// modulo c with c | k*2^m + sign is k = -sign*2^-m (mod c), and one c in
// about 2^(m-61) puts an odd member of the class in the window of k that
// keeps p in range. Returns {0, 0} when no such prime is found quickly.
planted_prime ref_plant_prime(uint32_t m, int sign, uint64_t kmin, uint64_t kmax, uint64_t pmin, std::mt19937_64& rng) {
  const unsigned __int128 top = uint64_t{1} << 62;
  if (m > 90) return {0, 0}; // c would not fit the 32-bit arithmetic below
  // p < 2^62 needs c > k*2^(m-62): start there, at a random odd offset.
  uint64_t c = ((uint64_t{1} << (m > 62 ? m - 62 : 0)) + 2 * (rng() % 512)) | 1;
  for (int tries = 0; tries < 400000; ++tries, c += 2) {
    uint64_t inv = 1; // 2^-m mod c
    for (uint64_t b = (c + 1) / 2, e = m; e; e >>= 1, b = b * b % c)
      if (e & 1) inv = inv * b % c;
    const uint64_t k0 = sign > 0 ? (c - inv) % c : inv;
    uint64_t k = (k0 & 1) ? k0 : k0 + c; // odd members: k, k + 2c, ...
    // k*2^m/c >= pmin, and at least kmin.
    const unsigned __int128 low = (static_cast<unsigned __int128>(pmin) * c >> m) + 1;
    const uint64_t lower = std::max<uint64_t>(kmin, low > kmax ? kmax + 1 : static_cast<uint64_t>(low));
    if (k < lower) k += (lower - k + 2 * c - 1) / (2 * c) * (2 * c);
    if (k > kmax) continue;
    const unsigned __int128 n = (static_cast<unsigned __int128>(k) << m) + 1 - (sign > 0 ? 0 : 2);
    if (n % c != 0) continue; // cannot happen: k is in the class
    const unsigned __int128 p = n / c;
    if (p < pmin || p >= top) continue;
    if (ref_is_prime(static_cast<uint64_t>(p))) return {static_cast<uint64_t>(p), k};
  }
  return {0, 0};
}

std::string ref_factor_line(uint64_t p, uint64_t k, uint32_t n, int sign) {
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
                                 : !ref_has_small_factor(k, n, q.sign);
        if (keep) lines.insert(ref_factor_line(p, k, n, q.sign));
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
