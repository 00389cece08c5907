// The shared prime source: one range_sieve over pmin <= p < pmax, a ring of
// 2..4 block buffers sieved ahead, handed out as chunks in strictly increasing
// order of base. Any worker that finds a free buffer and an idle sieve (a
// try-lock) sieves the next block; the others keep taking chunks meanwhile.
// With several CPUs, lane threads of the source sieve runs of blocks at once
// and hand out each chunk as a list of its primes instead.
// The position (next_base) is the base of the next chunk not yet handed out.
// The BOINC build has one caller and no locks.
#pragma once
#include <cstdint>

struct prime_source;

// One chunk: the odd numbers base .. base + 2 * (32 * chunk_words - 1). Its
// primes come either as a bitmap (words: bit i of word w stands for
// base + 2 * (32 * w + i), set for a prime) or, when words is null, as a list
// (origin + 2 * halves[j] for j < count, increasing, all inside the chunk).
// Either stays valid and unchanged until the chunk is released.
struct prime_chunk {
  const uint32_t* words = nullptr;
  const uint32_t* halves = nullptr;
  uint32_t count = 0;
  uint64_t origin = 0;
};

prime_source* prime_source_create(uint64_t start, uint64_t pmax, uint32_t qmax,
                                  uint32_t blocksize, uint32_t chunksize, uint32_t blocks);
// Base of the next chunk, with *chunk set to its primes; a base not below pmax
// means the range is exhausted (chunk untouched). May block.
uint64_t prime_source_next_chunk(prime_source* s, prime_chunk* chunk);
void prime_source_release_chunk(prime_source* s, uint64_t base);
// next_base, read under the state lock.
uint64_t prime_source_position(prime_source* s);
// next_base without the lock (BOINC build: the single caller's own thread).
uint64_t prime_source_position_unlocked(const prime_source* s);
uint32_t prime_source_chunk_words(const prime_source* s);
void prime_source_destroy(prime_source* s);
#ifndef KORVANE_BOINC
// Test hook: the lane count of sources created from then on (0: chosen by
// the source; 1: serial; more: that many when the range allows lanes).
void prime_source_test_set_lanes(uint32_t lanes);
// Test hook: the engine of the lanes of sources created from then on (0:
// chosen by the source; 1: the range sieve; 2: libprimesieve wherever it gives
// the same bits and is built in).
void prime_source_test_set_engine(uint32_t engine);
// Whether the source's lanes fill their runs from libprimesieve.
bool prime_source_test_uses_engine(const prime_source* s);
// Whether libprimesieve is built in.
bool prime_source_has_engine();
#endif
