// Buckets of the large sieving primes of a range_sieve cursor: each prime is
// filed under the window of its next odd multiple, so a stretch touches only
// the primes that hit it. Bits are counted from the cursor's first number
// (bit x stands for origin + 2x); window w holds bits [w * W, (w + 1) * W)
// with W = bucket_window_bits. An entry is the prime and its bit within the
// window, 6 bytes together. Every prime here is at least W, so it hits a window at
// most once, and its next multiple lies less than q + W bits ahead: a ring of
// more than q_max / W + 1 windows never holds two live windows in one slot.
#pragma once
#include <cstdint>

#include "primes/sieve_tunables.h"

struct sieve_buckets;

// A ring for primes up to max_prime (at least bucket_window_bits).
sieve_buckets* sieve_buckets_create(uint32_t max_prime);
void sieve_buckets_destroy(sieve_buckets* b);
// Files prime q under its next multiple at bit x (x at or above every bit
// crossed so far, less than q + W bits past them).
void sieve_buckets_add(sieve_buckets* b, uint32_t q, uint64_t x);
// Crosses off every filed multiple at bits [first, first + bits) in bitmap
// (bit 0 of bitmap is bit first) and files each prime under its next one.
// No filed multiple lies below first.
void sieve_buckets_cross(sieve_buckets* b, uint32_t* bitmap, uint64_t first, uint32_t bits);
// Moves every filed multiple below to on to its prime's first multiple at or
// above to; none lies below from (the bits [from, to) are skipped).
void sieve_buckets_skip(sieve_buckets* b, uint64_t from, uint64_t to);
// For tests: calls visit(ctx, q, x) for every filed prime q with lo <= q < hi
// and the bit x of its next multiple; no filed multiple lies below first.
void sieve_buckets_visit(const sieve_buckets* b, uint64_t first, uint32_t lo, uint32_t hi,
                         void (*visit)(void* ctx, uint32_t q, uint64_t x), void* ctx);
// Bytes held (entries, chunks and the ring).
uint64_t sieve_buckets_bytes(const sieve_buckets* b);
