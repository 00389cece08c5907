// The number syntax of every numeric option: a C-library conversion in base 0
// (sign, 0x hex, leading-0 octal) followed by at most one scale suffix.
// Invariant: every multiplication is guarded by value <= max / factor (or
// max >> shift), so nothing wraps, and the result is written only on success.
// value = digits * 2^e (b), * 10^e (e), * 1000^i (K..P) or * 2^(10*i) (k..p).
#include "base/number_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The exponent after 'b' or 'e': one unsigned 32-bit number in base 0, a
// minus sign negating it modulo 2^32 as the 32-bit conversion does. An empty
// exponent converts nothing and is 0.
int parse_exponent(const char* text, uint32_t* exponent) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 0);
  if (errno != 0) return -2;
  if (*end != '\0') return -1;
  const char* first = text;
  while (isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '-') {
    unsigned long long magnitude = 0 - value; // strtoull already negated it
    if (magnitude > UINT32_MAX) return -2;
    *exponent = static_cast<uint32_t>(0 - magnitude);
  } else {
    if (value > UINT32_MAX) return -2;
    *exponent = static_cast<uint32_t>(value);
  }
  return 0;
}

// value * factor^exponent, -2 as soon as a step would pass max. A zero value
// stays zero, which also keeps a huge exponent from looping for nothing.
int scale_by_power(uint64_t* value, uint64_t factor, uint32_t exponent, uint64_t max) {
  for (uint32_t i = 0; i < exponent && *value != 0; ++i) {
    if (*value > max / factor) return -2;
    *value *= factor;
  }
  return 0;
}

// The single-letter suffixes that must end the text: K..P decimal, k..p binary.
int apply_letter_suffix(char letter, uint64_t* value, uint64_t max) {
  static const char decimal[] = "KMGTP";
  static const char binary[] = "kmgtp";
  if (const char* at = strchr(decimal, letter)) {
    return scale_by_power(value, 1000, static_cast<uint32_t>(at - decimal) + 1, max);
  }
  if (const char* at = strchr(binary, letter)) {
    unsigned shift = 10 * (static_cast<unsigned>(at - binary) + 1);
    if (*value > (max >> shift)) return -2;
    *value <<= shift;
    return 0;
  }
  return -1;
}

} // namespace

int parse_u64_arg(const char* text, uint64_t min, uint64_t max, uint64_t* result) {
  if (text == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long converted = strtoull(text, &end, 0);
  // No digits at all ("", "K", "-") is not a number; it must not become 0.
  if (end == text) return -1;
  if (errno != 0 || converted > max) return -2;
  uint64_t value = converted;

  int rc = 0;
  char letter = *end;
  if (letter == 'b' || letter == 'B' || letter == 'e' || letter == 'E') {
    uint32_t exponent = 0;
    rc = parse_exponent(end + 1, &exponent);
    if (rc == 0) {
      uint64_t factor = (letter == 'b' || letter == 'B') ? 2 : 10;
      rc = scale_by_power(&value, factor, exponent, max);
    }
  } else if (letter != '\0') {
    rc = end[1] == '\0' ? apply_letter_suffix(letter, &value, max) : -1;
  }
  if (rc != 0) return rc;
  if (value < min) return -2;
  *result = value;
  return 0;
}

int parse_u32_arg(const char* text, uint32_t min, uint32_t max, uint32_t* result) {
  uint64_t value = 0;
  int rc = parse_u64_arg(text, min, max, &value);
  if (rc == 0) *result = static_cast<uint32_t>(value);
  return rc;
}
