// Buckets of large sieving primes: a ring of slots, one per window, each a
// list of chunks of (prime, bit within the window) entries, the first chunk
// being filled and the others full. Crossing a window takes its list out of
// the ring, crosses each entry's bit and files the prime again q bits on;
// chunks go back to a free list, so the memory stays that of the entries plus
// a partly filled chunk per slot. Every odd multiple is crossed, those of 3
// too: stepping over them (2q after a multiple of 3 ahead) gained 3% at 2^50
// and lost 3% near 2^62, where it doubled the windows being filled at once.
#include "primes/sieve_buckets.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/util.h"

namespace {

using sieve_tunables::bucket_chunk_entries;
using sieve_tunables::bucket_window_bits;
constexpr uint32_t window_shift = 18;
constexpr uint32_t bit_mask = bucket_window_bits - 1;
static_assert(bucket_window_bits == 1u << window_shift, "an entry keeps its bit in 18 bits");

// 48 bits: (q - 1) / 2 (q < 2^31) in the low 30 bits of word, the bit's top
// two bits above it and its low 16 bits in low.
struct [[gnu::packed]] bucket_entry {
  uint32_t word;
  uint16_t low;
};
static_assert(sizeof(bucket_entry) == 6, "entries are packed");

inline uint32_t prime_of(const bucket_entry& e) { return (e.word & 0x3FFFFFFFu) << 1 | 1; }
inline uint32_t bit_of(const bucket_entry& e) { return (e.word >> 30) << 16 | e.low; }
inline bucket_entry make_entry(uint32_t q, uint32_t bit) {
  return {(q >> 1) | (bit >> 16) << 30, static_cast<uint16_t>(bit)};
}

struct bucket_chunk {
  bucket_chunk* next; // the full chunks of the same window, or the free list
  bucket_entry entry[bucket_chunk_entries];
};

constexpr uint32_t chunks_per_block = 64;
struct chunk_block {
  chunk_block* prev;
  bucket_chunk chunk[chunks_per_block];
};

// An empty slot has no chunk and a full count, so filing needs one test.
struct bucket_slot {
  bucket_chunk* chunk; // being filled
  uint32_t count;      // its entries
};
constexpr bucket_slot empty_slot{nullptr, bucket_chunk_entries};

} // namespace

struct sieve_buckets {
  uint64_t mask = 0; // slots - 1
  bucket_slot* slot = nullptr;
  bucket_slot* taken = nullptr; // the slots a skip took out of the ring
  bucket_chunk* spare = nullptr;
  chunk_block* blocks = nullptr;
  uint64_t block_count = 0;
};

namespace {

bucket_chunk* take_chunk(sieve_buckets* b) {
  if (!b->spare) {
    auto* block = static_cast<chunk_block*>(alloc_or_exit(sizeof(chunk_block)));
    block->prev = b->blocks;
    b->blocks = block;
    ++b->block_count;
    for (uint32_t i = chunks_per_block; i-- > 0;) {
      block->chunk[i].next = b->spare;
      b->spare = &block->chunk[i];
    }
  }
  bucket_chunk* c = b->spare;
  b->spare = c->next;
  return c;
}

inline void give_chunk(sieve_buckets* b, bucket_chunk* c) {
  c->next = b->spare;
  b->spare = c;
}

inline void file(sieve_buckets* b, uint64_t window, uint32_t q, uint32_t bit) {
  bucket_slot& s = b->slot[window & b->mask];
  if (s.count == bucket_chunk_entries) {
    bucket_chunk* c = take_chunk(b);
    c->next = s.chunk;
    s.chunk = c;
    s.count = 0;
  }
  s.chunk->entry[s.count++] = make_entry(q, bit);
}

inline bucket_slot take_slot(sieve_buckets* b, uint64_t window) {
  bucket_slot& s = b->slot[window & b->mask];
  const bucket_slot out = s;
  s = empty_slot;
  return out;
}

// Calls f(entry) for every entry of a slot taken out of the ring, returning
// each chunk to the free list once read (f may file into the ring).
template <class F>
inline void drain(sieve_buckets* b, bucket_slot s, F&& f) {
  uint32_t count = s.chunk ? s.count : 0;
  for (bucket_chunk* c = s.chunk; c;) {
    bucket_chunk* next = c->next;
    for (uint32_t i = 0; i < count; ++i) f(c->entry[i]);
    give_chunk(b, c);
    c = next;
    count = bucket_chunk_entries;
  }
}

} // namespace

sieve_buckets* sieve_buckets_create(uint32_t max_prime) {
  auto* b = new (alloc_or_exit(sizeof(sieve_buckets))) sieve_buckets{};
  // Live entries span less than (max_prime + W) / W + 2 windows.
  uint64_t slots = 4;
  while (slots < (uint64_t{max_prime} >> window_shift) + 3) slots *= 2;
  b->mask = slots - 1;
  b->slot = static_cast<bucket_slot*>(alloc_or_exit(slots * sizeof(bucket_slot)));
  b->taken = static_cast<bucket_slot*>(alloc_or_exit(slots * sizeof(bucket_slot)));
  std::fill(b->slot, b->slot + slots, empty_slot);
  return b;
}

void sieve_buckets_destroy(sieve_buckets* b) {
  if (!b) return;
  for (chunk_block* block = b->blocks; block;) {
    chunk_block* prev = block->prev;
    free(block);
    block = prev;
  }
  free(b->slot);
  free(b->taken);
  free(b);
}

void sieve_buckets_add(sieve_buckets* b, uint32_t q, uint64_t x) {
  file(b, x >> window_shift, q, static_cast<uint32_t>(x) & bit_mask);
}

void sieve_buckets_cross(sieve_buckets* b, uint32_t* bitmap, uint64_t first, uint32_t bits) {
  const uint64_t stop = first + bits;
  for (uint64_t w = first >> window_shift; w << window_shift < stop; ++w) {
    const uint64_t window_first = w << window_shift;
    // Bit of the window's start in the bitmap, modulo 2^32: an entry's bit
    // there is below bits + W, which fits 32 bits.
    const uint32_t shift = static_cast<uint32_t>(window_first - first);
    const bucket_slot s = take_slot(b, w);
    if (window_first + bucket_window_bits <= stop) {
      // The whole window lies in the stretch: every entry hits it once and
      // moves on by q bits, which is at least a window.
      drain(b, s, [&](const bucket_entry& e) {
        const uint32_t bit = bit_of(e), at = shift + bit, q = prime_of(e);
        bitmap[at >> 5] &= ~(1u << (at & 31));
        const uint32_t next = bit + q;
        file(b, w + (next >> window_shift), q, next & bit_mask);
      });
    } else {
      // The stretch ends inside the window: the entries past it stay.
      drain(b, s, [&](const bucket_entry& e) {
        const uint32_t bit = bit_of(e), at = shift + bit, q = prime_of(e);
        if (at >= bits) {
          file(b, w, q, bit);
          return;
        }
        bitmap[at >> 5] &= ~(1u << (at & 31));
        const uint32_t next = bit + q;
        file(b, w + (next >> window_shift), q, next & bit_mask);
      });
    }
  }
}

void sieve_buckets_skip(sieve_buckets* b, uint64_t from, uint64_t to) {
  if (to <= from) return;
  const uint64_t w0 = from >> window_shift;
  // Every live entry lies in the ring's windows from w0 on, so a long skip
  // takes all slots, each standing for one window of w0 .. w0 + slots - 1.
  const uint64_t windows = std::min(((to - 1) >> window_shift) - w0 + 1, b->mask + 1);
  for (uint64_t i = 0; i < windows; ++i) b->taken[i] = take_slot(b, w0 + i);
  for (uint64_t i = 0; i < windows; ++i) {
    const uint64_t window_first = (w0 + i) << window_shift;
    drain(b, b->taken[i], [&](const bucket_entry& e) {
      uint64_t x = window_first + bit_of(e);
      const uint32_t q = prime_of(e);
      if (x < to) {
        const uint64_t gap = to - x;
        x += gap <= q ? q : (gap + q - 1) / q * q;
      }
      file(b, x >> window_shift, q, static_cast<uint32_t>(x) & bit_mask);
    });
  }
}

void sieve_buckets_visit(const sieve_buckets* b, uint64_t first, uint32_t lo, uint32_t hi,
                         void (*visit)(void* ctx, uint32_t q, uint64_t x), void* ctx) {
  const uint64_t w0 = first >> window_shift;
  for (uint64_t i = 0; i <= b->mask; ++i) {
    const uint64_t window_first = (w0 + i) << window_shift;
    const bucket_slot s = b->slot[(w0 + i) & b->mask];
    uint32_t count = s.chunk ? s.count : 0;
    for (const bucket_chunk* c = s.chunk; c; c = c->next, count = bucket_chunk_entries)
      for (uint32_t k = 0; k < count; ++k) {
        const bucket_entry e = c->entry[k];
        const uint32_t q = prime_of(e);
        if (q >= lo && q < hi) visit(ctx, q, window_first + bit_of(e));
      }
  }
}

uint64_t sieve_buckets_bytes(const sieve_buckets* b) {
  return b->block_count * sizeof(chunk_block) + 2 * (b->mask + 1) * sizeof(bucket_slot) + sizeof(sieve_buckets);
}
