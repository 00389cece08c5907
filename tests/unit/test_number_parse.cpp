// Known-answer tables for the number syntax of every numeric option: the base-0
// conversion, each suffix with its overflow rule, and the min check.
// Expected values are worked out by hand from the syntax (value * 2^e, * 10^e,
// * 1000^i, * 2^(10i)); a failing row prints its text and bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/number_parse.h"

namespace {

constexpr uint64_t u64_max = UINT64_MAX;
constexpr uint64_t two62 = uint64_t{1} << 62;
constexpr uint64_t sentinel = 0xDEADBEEFCAFEF00Dull;

struct u64_case {
  const char* text;
  uint64_t min, max;
  int rc;
  uint64_t value; // stored value when rc == 0
};

std::ostream& operator<<(std::ostream& os, const u64_case& c) {
  return os << '"' << c.text << "\" in [" << c.min << ", " << c.max << "]";
}

const u64_case u64_cases[] = {
    // plain conversion, base 0
    {"0", 0, u64_max, 0, 0},
    {"12345", 0, u64_max, 0, 12345},
    {"18446744073709551615", 0, u64_max, 0, u64_max},
    {"18446744073709551616", 0, u64_max, -2, 0}, // strtoull overflow
    {"0x1000", 0, u64_max, 0, 4096},
    {"0X1F", 0, u64_max, 0, 31},
    {"010", 0, u64_max, 0, 8}, // leading 0: octal
    {"08", 0, u64_max, -1, 0}, // '8' is not an octal digit
    {"  42", 0, u64_max, 0, 42}, // leading white space skipped
    {"+7", 0, u64_max, 0, 7},
    {"-1", 0, u64_max, 0, u64_max}, // minus negates modulo 2^64
    {"-1", 0, two62, -2, 0},
    {"-0", 0, 10, 0, 0},
    // hex digits are digits, never suffixes
    {"0x1e3", 0, u64_max, 0, 483},
    {"0xb", 0, u64_max, 0, 11},
    {"0x1E", 0, u64_max, 0, 30},
    {"0x1k", 0, u64_max, 0, 1024}, // k is no hex digit
    // b: times 2^e
    {"1b40", 0, u64_max, 0, uint64_t{1} << 40},
    {"3B4", 0, u64_max, 0, 48},
    {"1b62", 0, two62, 0, two62},
    {"1b63", 0, two62, -2, 0},
    {"3b61", 0, two62, -2, 0}, // overflow at the last doubling only
    {"1b0x10", 0, u64_max, 0, 65536}, // the exponent is base 0 too
    {"1b010", 0, u64_max, 0, 256},
    {"1b", 0, u64_max, 0, 1},        // empty exponent is 0
    {"1b4294967295", 0, u64_max, -2, 0},
    {"0b4294967295", 0, u64_max, 0, 0}, // zero stays zero
    {"1b4294967296", 0, u64_max, -2, 0}, // exponent past 32 bits
    {"1b99999999999999999999", 0, u64_max, -2, 0},
    {"1b3x", 0, u64_max, -1, 0},
    {"1b 3", 0, u64_max, 0, 8}, // the exponent's conversion skips spaces
    {"1b3 ", 0, u64_max, -1, 0},
    {"1b-1", 0, u64_max, -2, 0}, // -1 is 2^32-1 as a 32-bit number
    {"0b-1", 0, u64_max, 0, 0},
    // e: times 10^e
    {"1e12", 0, u64_max, 0, 1000000000000ull},
    {"5E3", 0, u64_max, 0, 5000},
    {"1e", 0, u64_max, 0, 1},
    {"1e19", 0, u64_max, 0, 10000000000000000000ull},
    {"1e20", 0, u64_max, -2, 0},
    {"2e18", 0, two62, 0, 2000000000000000000ull},
    {"5e18", 0, two62, -2, 0},
    {"1.5e9", 0, u64_max, -1, 0},
    {"1e+3", 0, u64_max, 0, 1000}, // the exponent may carry a sign
    {"1e3e", 0, u64_max, -1, 0},
    // K M G T P: times 1000 per step, checked before each step
    {"3G", 0, u64_max, 0, 3000000000ull},
    {"2K", 0, u64_max, 0, 2000},
    {"7M", 0, u64_max, 0, 7000000},
    {"4T", 0, u64_max, 0, 4000000000000ull},
    {"4P", 0, u64_max, 0, 4000000000000000ull},
    {"4611P", 0, two62, 0, 4611000000000000000ull},
    {"4612P", 0, two62, -2, 0},
    {"18446744073709551K", 0, u64_max, 0, 18446744073709551000ull},
    {"18446744073709552K", 0, u64_max, -2, 0},
    {"3Gx", 0, u64_max, -1, 0}, // a suffix letter must end the text
    {"3KB", 0, u64_max, -1, 0},
    // k m g t p: times 2^10 .. 2^50
    {"4k", 0, u64_max, 0, 4096},
    {"2m", 0, u64_max, 0, 2097152},
    {"1g", 0, u64_max, 0, uint64_t{1} << 30},
    {"1t", 0, u64_max, 0, uint64_t{1} << 40},
    {"4096p", 0, two62, 0, two62},
    {"4097p", 0, two62, -2, 0},
    {"16383p", 0, u64_max, 0, uint64_t{16383} << 50},
    {"16384p", 0, u64_max, -2, 0},
    {"1kk", 0, u64_max, -1, 0},
    // other characters and texts without digits
    {"12x", 0, u64_max, -1, 0},
    {"2^62", 0, two62, -1, 0},
    {"1 ", 0, u64_max, -1, 0},
    {"", 0, u64_max, -1, 0},
    {"   ", 0, u64_max, -1, 0},
    {"K", 0, u64_max, -1, 0},
    {"e5", 0, u64_max, -1, 0},
    {"-", 0, u64_max, -1, 0},
    {"0x", 0, u64_max, -1, 0},
    {"#5e12", 0, u64_max, -1, 0},
    // min and max
    {"2", 3, two62 - 1, -2, 0},
    {"3", 3, two62 - 1, 0, 3},
    {"4611686018427387903", 3, two62 - 1, 0, two62 - 1},
    {"4611686018427387904", 3, two62 - 1, -2, 0},
    {"1K", 1024, 134217728, -2, 0}, // scaled value below min
    {"0e5", 1, u64_max, -2, 0},
};

TEST(parse_u64_arg, known_answers) {
  for (const u64_case& c : u64_cases) {
    uint64_t result = sentinel;
    int rc = parse_u64_arg(c.text, c.min, c.max, &result);
    EXPECT_EQ(rc, c.rc) << c;
    // The result place is written only on success.
    EXPECT_EQ(result, rc == 0 ? c.value : sentinel) << c;
  }
}

TEST(parse_u64_arg, missing_text_is_invalid) {
  uint64_t result = sentinel;
  EXPECT_EQ(parse_u64_arg(nullptr, 0, u64_max, &result), -1);
  EXPECT_EQ(result, sentinel);
}

struct u32_case {
  const char* text;
  uint32_t min, max;
  int rc;
  uint32_t value;
};

std::ostream& operator<<(std::ostream& os, const u32_case& c) {
  return os << '"' << c.text << "\" in [" << c.min << ", " << c.max << "]";
}

const u32_case u32_cases[] = {
    {"4294967295", 0, UINT32_MAX, 0, UINT32_MAX},
    {"4294967296", 0, UINT32_MAX, -2, 0},
    {"-1", 0, UINT32_MAX, -2, 0}, // 2^64-1 passes no 32-bit bound
    {"4G", 0, UINT32_MAX, 0, 4000000000u},
    {"5G", 0, UINT32_MAX, -2, 0},
    {"4g", 0, UINT32_MAX, -2, 0},
    {"3g", 0, UINT32_MAX, 0, 3u << 30},
    {"1b31", 3, 1u << 31, 0, 1u << 31},
    {"1b32", 3, 1u << 31, -2, 0},
    {"8k", 1024, 134217728, 0, 8192},
    {"2K", 1024, 134217728, 0, 2000},
    {"1K", 1024, 134217728, -2, 0},
    {"128m", 1024, 134217728, 0, 134217728},
    {"129m", 1024, 134217728, -2, 0},
    {"5", 2, 4, -2, 0},
    {"0", 1, 32, -2, 0},
    {"33", 1, 32, -2, 0},
    {"0x20", 1, 32, 0, 32},
    {"abc", 0, UINT32_MAX, -1, 0},
};

TEST(parse_u32_arg, known_answers) {
  for (const u32_case& c : u32_cases) {
    uint32_t result = 0xA5A5A5A5u;
    int rc = parse_u32_arg(c.text, c.min, c.max, &result);
    EXPECT_EQ(rc, c.rc) << c;
    EXPECT_EQ(result, rc == 0 ? c.value : 0xA5A5A5A5u) << c;
  }
}

} // namespace
