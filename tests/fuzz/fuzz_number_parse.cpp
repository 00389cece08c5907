// Fuzz target: the number syntax of the numeric options (parse_u64_arg and
// parse_u32_arg), against a reference written from the documented syntax with
// 128-bit arithmetic instead of the overflow guards. Checks: the same result
// code and value, the result place untouched unless the code is 0, a value
// within [min, max], and parse_u32_arg agreeing with parse_u64_arg.
// Input: the text first, then (consumed from the end) a byte that picks the
// bounds: one of the options' ranges, or two 64-bit bounds from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/number_parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using u128 = unsigned __int128;

// The documented steps. One decision of the implementation is taken over: a text
// with no digits at all ("", "K", "-") is invalid (-1) rather than 0.
int reference(const char* text, uint64_t min, uint64_t max, uint64_t* result) {
  char* end = nullptr;
  errno = 0;
  unsigned long long converted = strtoull(text, &end, 0);
  if (end == text) return -1;
  if (errno != 0 || converted > max) return -2;
  u128 value = converted;
  char letter = *end;
  if (letter == 'b' || letter == 'B' || letter == 'e' || letter == 'E') {
    const char* rest = end + 1;
    char* rest_end = nullptr;
    errno = 0;
    unsigned long long e = strtoull(rest, &rest_end, 0);
    if (errno != 0) return -2;
    if (*rest_end != '\0') return -1;
    // One unsigned 32-bit number: a minus sign negates modulo 2^32, and a
    // magnitude beyond 32 bits is a conversion error.
    const char* first = rest;
    while (isspace(static_cast<unsigned char>(*first))) ++first;
    bool negative = *first == '-';
    unsigned long long magnitude = negative ? 0 - e : e;
    if (magnitude > UINT32_MAX) return -2;
    uint32_t exponent = negative ? static_cast<uint32_t>(0 - static_cast<uint32_t>(magnitude))
                                 : static_cast<uint32_t>(magnitude);
    unsigned factor = (letter == 'b' || letter == 'B') ? 2 : 10;
    for (uint32_t i = 0; i < exponent && value != 0; ++i) {
      value *= factor;
      if (value > max) return -2;
    }
  } else if (letter != '\0') {
    if (end[1] != '\0') return -1;
    const char* decimal = strchr("KMGTP", letter);
    const char* binary = strchr("kmgtp", letter);
    if (decimal) {
      for (long i = 0; i <= decimal - "KMGTP"; ++i) {
        value *= 1000;
        if (value > max) return -2;
      }
    } else if (binary) {
      value <<= 10 * (binary - "kmgtp" + 1);
      if (value > max) return -2;
    } else {
      return -1;
    }
  }
  if (value < min) return -2;
  *result = static_cast<uint64_t>(value);
  return 0;
}

struct bounds {
  uint64_t min, max;
};

// The ranges the options use (driver and search layer), and the widest.
const bounds option_bounds[] = {
    {3, (uint64_t{1} << 62) - 1}, // pmin
    {4, uint64_t{1} << 62},       // pmax
    {3, uint64_t{1} << 31},       // qmax
    {1024, 134217728},            // blocksize
    {16, 524288},                 // chunksize
    {2, 4},                       // blocks
    {0, UINT32_MAX},              // checkpoint, report
    {1, 32},                      // nthreads
    {0, 19},                      // priority
    {1, (uint64_t{1} << 62) - 1}, // kmin, kmax
    {1, (uint64_t{1} << 31) - 1}, // nmin, nmax, modulus, modshift
    {0, (uint64_t{1} << 31) - 1}, // device
    {1, uint64_t{1} << 31},       // mthreads
    {0, UINT64_MAX},
};
constexpr size_t option_bound_count = sizeof option_bounds / sizeof option_bounds[0];

std::string describe(const std::string& text, uint64_t min, uint64_t max, int rc, uint64_t v, int ref_rc,
                     uint64_t ref_v) {
  char buf[256];
  snprintf(buf, sizeof buf, "min=%" PRIu64 " max=%" PRIu64 ": got rc=%d value=%" PRIu64
                            ", reference rc=%d value=%" PRIu64 " for text: ",
           min, max, rc, v, ref_rc, ref_v);
  return buf + text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  uint8_t pick = fdp.ConsumeIntegral<uint8_t>();
  bounds b;
  if (pick < 16 * option_bound_count) {
    b = option_bounds[pick % option_bound_count];
  } else {
    b.min = fdp.ConsumeIntegral<uint64_t>();
    b.max = fdp.ConsumeIntegral<uint64_t>();
  }
  std::string bytes = fdp.ConsumeRemainingBytesAsString();
  const char* text = bytes.c_str(); // up to the first NUL, as the C string the options are

  const uint64_t sentinel = 0xfeedfacecafebeefull;
  uint64_t got = sentinel, want = sentinel;
  int rc = parse_u64_arg(text, b.min, b.max, &got);
  int ref_rc = reference(text, b.min, b.max, &want);
  FZ_CHECK(rc == ref_rc && got == want, describe(text, b.min, b.max, rc, got, ref_rc, want));
  FZ_CHECK(rc == 0 || rc == -1 || rc == -2, describe(text, b.min, b.max, rc, got, ref_rc, want));
  if (rc == 0) {
    FZ_CHECK(got >= b.min && got <= b.max, describe(text, b.min, b.max, rc, got, ref_rc, want));
  } else {
    FZ_CHECK(got == sentinel, describe(text, b.min, b.max, rc, got, ref_rc, want));
  }

  // The 32-bit parser is the 64-bit one with 32-bit bounds.
  uint32_t min32 = static_cast<uint32_t>(b.min), max32 = static_cast<uint32_t>(b.max);
  uint32_t got32 = 0xdeadbeef;
  uint64_t want32 = sentinel;
  int rc32 = parse_u32_arg(text, min32, max32, &got32);
  int ref32 = reference(text, min32, max32, &want32);
  FZ_CHECK(rc32 == ref32, describe(text, min32, max32, rc32, got32, ref32, want32));
  if (rc32 == 0) {
    FZ_CHECK(got32 == want32, describe(text, min32, max32, rc32, got32, ref32, want32));
  } else {
    FZ_CHECK(got32 == 0xdeadbeef, describe(text, min32, max32, rc32, got32, ref32, want32));
  }

  // The option table's nullptr text (an option given without its value).
  uint64_t none = sentinel;
  FZ_CHECK(parse_u64_arg(nullptr, b.min, b.max, &none) == -1 && none == sentinel, "nullptr text");
  return 0;
}
