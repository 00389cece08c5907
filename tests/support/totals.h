// The driver's summary line "count=N,sum=0xH" (or with a prefix), and the
// count and sum of the primes of a range from the test's own sieve.
#pragma once
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"

struct totals {
  uint64_t count = 0, sum = 0;
  bool operator==(const totals&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const totals& t) {
  return o << "count=" << t.count << ",sum=0x" << std::hex << t.sum << std::dec;
}

// Count and sum of the primes of a list.
inline totals totals_of(const std::vector<uint64_t>& primes) {
  totals t;
  for (uint64_t p : primes) {
    t.count += 1;
    t.sum += p;
  }
  return t;
}

// Count and sum of the odd primes in [lo, hi).
inline totals reference_totals(uint64_t lo, uint64_t hi) { return totals_of(reference_primes(lo, hi)); }

// The "<prefix>count=N,sum=0xH" line in text; false when absent.
inline bool totals_in(const std::string& text, const std::string& prefix, totals* t) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\n)" + prefix + "count=(\\d+),sum=0x([0-9a-f]{16})\n")))
    return false;
  t->count = std::stoull(m[2]);
  t->sum = std::stoull(m[3], nullptr, 16);
  return true;
}

inline bool totals_in(const std::string& text, totals* t) { return totals_in(text, "", t); }
