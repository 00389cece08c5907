// Reading and judging one factors-file line: a hand-written scanner of the
// exact form "p | k*2^n+1" (no sign, space or leading zero that %llu would not
// write), then the bounds, the window, primality and divisibility.
#include "verify/factor_line.h"

#include <cstring>

#include "verify/verify_arith.h"

namespace {

// A line passes through two stages: parse_factor_line settles its form and fills a factor_line,
// then check_factor judges the numbers with the modular arithmetic of verify_arith.h. The
// scanner's steps are chained, so the first failure stops the parse and its fault is what the
// caller gets. Both stages answer with a line_fault, which fault_text turns into words for the
// report. factor_line_text goes the other way and writes the numbers back in the form the parser
// accepts.
constexpr uint64_t two_62 = uint64_t{1} << 62;
constexpr uint32_t two_31 = uint32_t{1} << 31;
constexpr char no_factors_text[] = "no factors";

// A cursor over text that need not end in a zero byte, so done() has to be asked before *at is
// read. The cursor only moves forward.
struct scanner {
  const char* at;
  const char* end;
  line_fault fault = line_fault::none;

  bool done() const { return at == end; }

  // A decimal number of at most 20 digits, no leading zero. On failure sets
  // the fault (cut at the end of the text, stray otherwise) and returns false.
  bool number(uint64_t* value, uint64_t max) {
    if (done()) return fail(line_fault::cut);
    if (*at < '0' || *at > '9') return fail(line_fault::stray);
    const char* first = at;
    uint64_t v = 0;
    bool overflow = false;
    while (!done() && *at >= '0' && *at <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*at - '0');
      // Tests v * 10 + digit <= max without computing a value that could wrap. With max =
      // 4294967295 and v = 429496729, digit 5 gives the limit 429496729 and passes, digit 6 gives
      // 429496728 and overflows. The scan goes on to the last digit either way.
      if (v > (max - digit) / 10) overflow = true;
      else v = v * 10 + digit;
      ++at;
    }
    // Comes before the overflow result, so a huge number with a leading zero is named for its
    // zero. A lone 0 passes here and is left to the bounds in check_factor.
    if (*first == '0' && at - first > 1) return fail(line_fault::leading_zero);
    if (overflow) return fail(line_fault::stray);
    *value = v;
    return true;
  }

  // The literal text: cut when the line ends inside it, stray when it differs.
  bool literal(const char* text) {
    for (; *text; ++text, ++at) {
      if (done()) return fail(line_fault::cut);
      if (*at != *text) return fail(line_fault::stray);
    }
    return true;
  }

  // Returns false so that a caller can record the fault and fail in one expression.
  bool fail(line_fault f) {
    fault = f;
    return false;
  }
};

} // namespace

line_kind parse_factor_line(const char* text, size_t length, factor_line* out, line_fault* fault) {
  *fault = line_fault::none;
  // Has to come before the prefix test below, where comparing zero bytes would match and call the
  // line cut.
  if (length == 0) {
    *fault = line_fault::empty;
    return line_kind::bad;
  }
  const size_t no_factors_length = sizeof no_factors_text - 1;
  // Tested on its own because the scanner would stop at the first letter and call this line stray.
  if (length == no_factors_length + 1 && memcmp(text, no_factors_text, no_factors_length) == 0 &&
      text[no_factors_length] == '\r') {
    *fault = line_fault::cr_line_end;
    return line_kind::bad;
  }
  // Compares only length bytes, so a beginning such as "no fac" matches and counts as cut. "no
  // factorsX" is too long to match, goes on to the scanner and is stray.
  if (length <= no_factors_length && memcmp(text, no_factors_text, length) == 0) {
    if (length == no_factors_length) return line_kind::no_factors;
    *fault = line_fault::cut;
    return line_kind::bad;
  }
  scanner s{text, text + length};
  uint64_t p = 0, k = 0, n = 0;
  // Numbers too large for the field are stray text: the program cannot write them.
  bool ok = s.number(&p, UINT64_MAX) && s.literal(" | ") && s.number(&k, UINT64_MAX) && s.literal("*2^") &&
            s.number(&n, UINT32_MAX);
  int sign = 0;
  if (ok) {
    if (s.done()) {
      ok = s.fail(line_fault::cut);
    } else if (*s.at == '+' || *s.at == '-') {
      sign = *s.at == '+' ? +1 : -1;
      ++s.at;
      ok = s.literal("1");
    } else {
      ok = s.fail(line_fault::stray);
    }
  }
  // After "+12" the literal has taken the 1 and the 2 is left over, which is stray_after. Only a
  // carriage return that is the very last byte gets cr_line_end.
  if (ok && !s.done()) {
    const bool cr = s.end - s.at == 1 && *s.at == '\r';
    ok = s.fail(cr ? line_fault::cr_line_end : line_fault::stray_after);
  }
  if (!ok) {
    *fault = s.fault;
    return line_kind::bad;
  }
  // Written only once the whole line has passed, so a line of bad form leaves *out as the caller
  // set it.
  out->p = p;
  out->k = k;
  out->n = static_cast<uint32_t>(n);
  out->sign = sign;
  return line_kind::factor;
}

line_fault check_factor(const factor_line& f, const p_window& window) {
  // The upper bound also keeps p under the 2^63 that verify_mul needs for its sum to fit in 128
  // bits.
  if (f.p < 3 || f.p >= two_62) return line_fault::p_bounds;
  if (f.k == 0 || (f.k & 1) == 0 || f.k >= f.p) return line_fault::k_bounds;
  if (f.n == 0 || f.n >= two_31) return line_fault::n_bounds;
  if (f.p < window.pmin || f.p >= window.pmax) return line_fault::p_window;
  // Must come before verify_modulus_of, which needs an odd modulus: none of the tests above turns
  // away an even p.
  if (!verify_is_prime(f.p)) return line_fault::composite;
  const verify_modulus v = verify_modulus_of(f.p);
  const uint64_t r = verify_k_times_2_pow(f.k, f.n, v); // k*2^n mod p
  // For p = 7, k = 1, n = 3 the residue is 8 mod 7 = 1. Sign -1 wants 1, so the line is good; sign
  // +1 wants 6, and 1 = 7 - 6 shows that the other sign divides.
  const uint64_t want = f.sign > 0 ? f.p - 1 : 1;       // k*2^n = -sign mod p
  if (r == want) return line_fault::none;
  if (r == f.p - want) return line_fault::wrong_sign;
  return line_fault::not_divisor;
}

std::string factor_line_text(const factor_line& f) {
  return std::to_string(f.p) + " | " + std::to_string(f.k) + "*2^" + std::to_string(f.n) + (f.sign > 0 ? "+1" : "-1");
}

std::string fault_text(line_fault fault, const factor_line& f, const p_window& window) {
  const std::string number = std::to_string(f.k) + "*2^" + std::to_string(f.n);
  const char* given = f.sign > 0 ? "+1" : "-1";
  const char* other = f.sign > 0 ? "-1" : "+1";
  switch (fault) {
  case line_fault::none: return "good";
  case line_fault::empty: return "empty line";
  case line_fault::cut: return "line cut short";
  case line_fault::no_line_feed: return "line cut short: no line feed at the end of the file";
  case line_fault::too_long: return "stray text: longer than any factor line";
  case line_fault::stray: return "stray text: not a factor line \"p | k*2^n+1\" or \"p | k*2^n-1\"";
  case line_fault::stray_after: return "stray text after the factor";
  case line_fault::cr_line_end: return "stray text: a carriage return before the line feed (CR LF line ends)";
  case line_fault::leading_zero: return "stray text: a number with a leading zero";
  case line_fault::p_bounds: return "p out of range: not 3 <= p < 2^62";
  case line_fault::k_bounds: return "wrong k: not odd and below p";
  case line_fault::n_bounds: return "wrong n: not 1 <= n < 2^31";
  case line_fault::p_window:
    return "p out of range: not " + std::to_string(window.pmin) + " <= p < " + std::to_string(window.pmax);
  case line_fault::composite: return "p is composite";
  case line_fault::wrong_sign:
    return std::string("wrong sign: p divides ") + number + other + ", not " + number + given;
  case line_fault::not_divisor: return "wrong k or n: p does not divide " + number + given;
  }
  // The switch has no default, so a compiler can warn of an enumerator without a case; only a
  // value outside the cases gets here.
  return "bad line";
}
