// The independent reference of the end-to-end tests: for every prime p of a
// range (plain segmented sieve by trial primes) and every n, 2^-n mod p by
// modular exponentiation with 128-bit products (no Montgomery arithmetic),
// then k = p - 2^-n (Proth) or 2^-n (Riesel) and the reporting filters.
#pragma once
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct factor_query {
  uint64_t pmin = 0, pmax = 0; // primes pmin <= p < pmax
  uint64_t kmin = 0, kmax = 0; // the k bounds as given on the command line
  uint32_t nmin = 0, nmax = 0; // nmax exclusive
  int sign = +1;
  uint32_t modulus = 2, modshift = 1;
  // With candidates: only these (k, n) are reported and no small-factor test
  // applies; without: pairs whose number has an odd prime factor below 2^15
  // are dropped.
  const std::set<std::pair<uint64_t, uint32_t>>* candidates = nullptr;
};

// A query of the primes pmin <= p < pmax over the given k and n ranges.
factor_query ref_query(uint64_t pmin, uint64_t pmax, uint64_t kmin, uint64_t kmax, uint32_t nmin, uint32_t nmax,
                       int sign = +1, uint32_t modulus = 2, uint32_t modshift = 1);
// Primes p with lo <= p < hi (odd primes only, lo >= 3).
std::vector<uint64_t> reference_primes(uint64_t lo, uint64_t hi);
// The first `count` odd primes from pmin up.
std::vector<uint64_t> ref_primes_from(uint64_t pmin, uint32_t count);
// Primality of any 64-bit number (deterministic Miller-Rabin).
bool ref_is_prime(uint64_t n);
// Whether k*2^n + sign has an odd prime factor below 2^15 (trial division).
bool ref_has_small_factor(uint64_t k, uint32_t n, int sign);
// A prime pmin <= p < 2^62 that divides k*2^m + sign for an odd k in
// [kmin, kmax], built as a cofactor (k*2^m + sign)/c for a small odd c; {0, 0}
// when none is found quickly. Only m near or above 62 give such cofactors.
struct planted_prime {
  uint64_t p, k;
};
planted_prime ref_plant_prime(uint32_t m, int sign, uint64_t kmin, uint64_t kmax, uint64_t pmin, std::mt19937_64& rng);
// One factor line "p | k*2^n+1" (or -1), without '\n'.
std::string ref_factor_line(uint64_t p, uint64_t k, uint32_t n, int sign);
// a*b mod m and b^e mod m with 128-bit products.
uint64_t ref_mulmod(uint64_t a, uint64_t b, uint64_t m);
uint64_t ref_powmod(uint64_t b, uint64_t e, uint64_t m);
// The factor lines "p | k*2^n+1" (or -1), one string per line without '\n'.
std::set<std::string> brute_force_factor_lines(const factor_query& q);
// The factor lines found in a text (a factors file or standard output).
std::set<std::string> factor_lines_in(const std::string& text);
// The same, as a list that keeps repeats (to spot duplicate lines).
std::vector<std::string> factor_line_list(const std::string& text);
