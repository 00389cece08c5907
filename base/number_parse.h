// The number syntax of every numeric option: strtoull base 0 (sign, 0x, octal),
// then an optional suffix: b<e> (x 2^e), e<e> (x 10^e), K M G T P (x 10^3..10^15),
// k m g t p (x 2^10..2^50). Results: 0 ok, -1 invalid argument, -2 out of range.
// The result place is written only on success.
#pragma once
#include <cstdint>

int parse_u64_arg(const char* text, uint64_t min, uint64_t max, uint64_t* result);
int parse_u32_arg(const char* text, uint32_t min, uint32_t max, uint32_t* result);
