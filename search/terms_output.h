// The remaining terms of an input file (--output-terms=FILE): the input's
// terms minus every term a checked factor line divides, written in the
// input's own format and layout when the run's terms are sieved to a depth
// (search_sieved_to). Without the option nothing here does anything.
#pragma once
#include <cstdint>

// The option's text (copied when it comes from the configuration file).
int32_t terms_output_option(const char* text, const char* source);
// Set-up: the option needs an input file and a name of its own; exits with
// status 1 otherwise.
void terms_output_check();

// One line of a factors file, "p | k*2^n+1" or "-1" (a trailing CR allowed).
struct known_factor {
  uint64_t p, k;
  uint32_t n;
  int32_t sign;
};
// True when text (without its line break) is exactly such a line.
bool parse_known_factor(const char* text, known_factor* out);
// True when 1 < p < k*2^n+sign and p divides it: the term is then composite
// and may be removed. A prime term equal to p is not.
bool factor_divides_term(const known_factor& f);
