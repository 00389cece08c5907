// One line of a factors file, read and judged as korvane-verify does: the
// program writes each factor as "%llu | %llu*2^%u%+d\n" (p, k, n, sign) and,
// in the BOINC build, "no factors\n" for a complete range without one. A line
// is good when it has exactly that form and p is a prime that divides
// k*2^n+sign; the program's own bounds hold too (3 <= p < 2^62, k odd and
// below p, as k is the odd part of a residue mod p, 1 <= n < 2^31).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct factor_line {
  uint64_t p = 0, k = 0;
  uint32_t n = 0;
  int sign = +1;
};

enum class line_kind { factor, no_factors, bad };

// Why a line is bad, in the order the checks run; the first fault found wins.
enum class line_fault {
  none,
  empty,         // nothing between two line feeds
  cut,           // the text ends where the form goes on
  no_line_feed,  // the file's last line has no line feed
  too_long,      // longer than any line of the program
  stray,         // text that is not of the form
  stray_after,   // a whole factor line followed by more text
  cr_line_end,   // a whole line ended by CR LF, which the program never writes
  leading_zero,  // a number with a leading zero, which %llu never writes
  p_bounds,      // p outside 3 <= p < 2^62
  k_bounds,      // k is 0, even, or not below p
  n_bounds,      // n outside 1 <= n < 2^31
  p_window,      // p outside the range asked for
  composite,     // p is not prime
  wrong_sign,    // p divides k*2^n with the other sign
  not_divisor,   // p does not divide k*2^n+sign
};

// The p range a file must keep to: pmin <= p < pmax.
struct p_window {
  uint64_t pmin = 0;
  uint64_t pmax = UINT64_MAX;
};

// Reads one line (without its line feed) into *out. Returns factor,
// no_factors or bad with *fault set; never looks at the numbers' meaning.
line_kind parse_factor_line(const char* text, size_t length, factor_line* out, line_fault* fault);

// The checks of a parsed factor line's numbers: bounds, window, primality,
// divisibility. line_fault::none when the line is good.
line_fault check_factor(const factor_line& f, const p_window& window);

// The text of a fault for the report; p_window names the window, and the
// divisibility faults name the number.
std::string fault_text(line_fault fault, const factor_line& f, const p_window& window);

// The factor line as the program writes it, without the line feed.
std::string factor_line_text(const factor_line& f);
