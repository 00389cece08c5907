// The shared prime source: one range_sieve over the candidate range, a ring of
// block buffers, chunks handed out in strictly increasing order of base
// (each base is the previous one plus 2 * chunk bits). Invariant: every
// number below next_base has been handed out. A buffer with released =
// chunks_per_block is free and only the sieve_lock holder touches it, so its
// base is read only after released < chunks_per_block has been checked.
#include "primes/prime_source.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/util.h"
#include "primes/range_sieve.h"

#ifndef KORVANE_BOINC
#include <mutex>
#include <semaphore>
#endif

namespace {

constexpr uint32_t min_blocks = 2;
constexpr uint32_t max_blocks = 4;
constexpr uint32_t min_chunk_bytes = 8;
// Keeps every bit offset of a stretch within 32 bits (range_sieve's bound).
constexpr uint32_t max_block_bytes = 1u << 28;

struct block_buffer {
  uint32_t released = 0;   // chunks released; chunks_per_block = free
  uint32_t handed_out = 0; // chunks handed out so far
  uint64_t base = 0;       // base of the block it holds
  uint32_t* bitmap = nullptr;
};

} // namespace

struct prime_source {
#ifndef KORVANE_BOINC
  std::mutex state_lock;
  // Only ever try-locked (glibc's trylock never fails spuriously), so no
  // thread waits for it and the two locks cannot deadlock.
  std::mutex sieve_lock;
  // Counts wake-ups, so one released before its waiter waits is not lost;
  // acquire resumes after EINTR (the BOINC library's SIGALRM).
  std::counting_semaphore<INT32_MAX> wake_semaphore{0};
  uint32_t waiters = 0;
#endif
  uint64_t next_base = 0;
  uint8_t free_buffers = 0;
  uint8_t current_block = 0; // block_count means none
  bool sieve_finished = false;
  bool exhausted = false;
  uint32_t chunk_words = 0, block_words = 0;
  uint32_t chunk_bits = 0, block_bits = 0;
  uint32_t chunks_per_block = 0, block_count = 0;
  block_buffer blocks[max_blocks];
  range_sieve* sieve = nullptr;
};

namespace {

// Chunk and block sizes in bytes, cut to whole words and a whole number of
// chunks per block, at least two chunks per block.
void set_geometry(prime_source* s, uint32_t blocksize, uint32_t chunksize) {
  uint64_t chunk_bytes = std::max<uint32_t>(chunksize & ~3u, min_chunk_bytes);
  uint64_t block_bytes = blocksize & ~3u;
  if (block_bytes / 2 < chunk_bytes)
    block_bytes = 2 * chunk_bytes;
  else
    block_bytes = std::min<uint64_t>(block_bytes, max_block_bytes);
  uint64_t per_block = std::max<uint64_t>(block_bytes / chunk_bytes, 2);
  s->chunks_per_block = static_cast<uint32_t>(per_block);
  s->chunk_words = static_cast<uint32_t>(chunk_bytes / 4);
  s->block_words = s->chunk_words * s->chunks_per_block;
  s->chunk_bits = 32 * s->chunk_words;
  s->block_bits = 32 * s->block_words;
}

void wake_waiters(prime_source* s) {
#ifndef KORVANE_BOINC
  if (s->waiters > 0) {
    s->wake_semaphore.release(s->waiters);
    s->waiters = 0;
  }
#else
  (void)s;
#endif
}

// Hands out the next chunk from current_block and moves current_block on to
// the block whose base is the new next_base, if one is sieved already.
uint64_t hand_out(prime_source* s, const uint32_t** words) {
  uint32_t k = s->current_block;
  block_buffer& b = s->blocks[k];
  uint64_t base = s->next_base;
  *words = b.bitmap + size_t{b.handed_out} * s->chunk_words;
  b.handed_out += 1;
  s->next_base += 2 * uint64_t{s->chunk_bits};
  if (s->next_base >= s->sieve->end) {
    s->exhausted = true;
  } else if (b.handed_out == s->chunks_per_block) {
    s->current_block = static_cast<uint8_t>(s->block_count);
    for (uint32_t i = (k + 1) % s->block_count; i != k; i = (i + 1) % s->block_count) {
      const block_buffer& c = s->blocks[i];
      if (c.released < s->chunks_per_block && c.base == s->next_base) {
        s->current_block = static_cast<uint8_t>(i);
        break;
      }
    }
  }
  return base;
}

// Puts a sieved block into use. The block that reaches the end of the range
// keeps only the chunks that hold part of it; their words past the range are
// zero, and the chunks beyond count as released so they are never handed out.
void finish_block(prime_source* s, uint32_t k, uint32_t words) {
  block_buffer& b = s->blocks[k];
  if (s->sieve->end > b.base + 2 * uint64_t{s->block_bits}) {
    b.released = 0;
  } else {
    s->sieve_finished = true;
    uint32_t used = (words - 1) / s->chunk_words + 1;
    memset(b.bitmap + words, 0, (size_t{used} * s->chunk_words - words) * sizeof(uint32_t));
    b.released = s->chunks_per_block - used;
  }
  b.handed_out = 0;
  if (s->current_block == s->block_count) s->current_block = static_cast<uint8_t>(k);
  s->free_buffers -= 1;
}

uint32_t first_free_block(const prime_source* s) {
  uint32_t k = 0;
  while (s->blocks[k].released != s->chunks_per_block) ++k;
  return k;
}

} // namespace

prime_source* prime_source_create(uint64_t start, uint64_t pmax, uint32_t qmax, uint32_t blocksize,
                                  uint32_t chunksize, uint32_t blocks) {
  auto* s = new (alloc_or_exit(sizeof(prime_source))) prime_source;
  s->sieve = range_sieve_create(start, pmax, qmax);
  s->next_base = s->sieve->position;
  // A range without an odd number hands out nothing: the first request
  // already returns the end.
  s->exhausted = s->sieve_finished = s->next_base >= s->sieve->end;
  s->block_count = std::clamp(blocks, min_blocks, max_blocks);
  s->free_buffers = static_cast<uint8_t>(s->block_count);
  s->current_block = static_cast<uint8_t>(s->block_count);
  set_geometry(s, blocksize, chunksize);
  for (uint32_t k = 0; k < s->block_count; ++k) {
    block_buffer& b = s->blocks[k];
    b.released = b.handed_out = s->chunks_per_block;
    b.bitmap = static_cast<uint32_t*>(alloc_or_exit(size_t{s->block_words} * sizeof(uint32_t)));
  }
  return s;
}

#ifndef KORVANE_BOINC

namespace {

// Entered holding both locks; sieves outside state_lock so that the other
// workers keep taking and releasing chunks meanwhile. Returns holding
// state_lock only.
void sieve_block(prime_source* s, std::unique_lock<std::mutex>& state) {
  uint32_t k = first_free_block(s);
  state.unlock();
  uint64_t base;
  uint32_t words = range_sieve_next(s->sieve, s->blocks[k].bitmap, s->block_words, &base);
  s->blocks[k].base = base;
  state.lock();
  finish_block(s, k, words);
  s->sieve_lock.unlock();
  wake_waiters(s);
}

} // namespace

uint64_t prime_source_next_chunk(prime_source* s, const uint32_t** words) {
  std::unique_lock<std::mutex> state(s->state_lock);
  for (;;) {
    if (s->exhausted) return s->sieve->end;
    if (!s->sieve_finished && s->free_buffers > 0 && s->sieve_lock.try_lock()) {
      sieve_block(s, state);
      break;
    }
    if (s->current_block != s->block_count) break;
    // Nothing to hand out and no sieving possible here: a sieved block or a
    // freed buffer will release us.
    s->waiters += 1;
    state.unlock();
    s->wake_semaphore.acquire();
    state.lock();
  }
  return hand_out(s, words);
}

#else

// One caller that releases each chunk before asking for the next: there is
// always a free buffer or a current block, so this never waits.
uint64_t prime_source_next_chunk(prime_source* s, const uint32_t** words) {
  if (s->exhausted) return s->sieve->end;
  if (!s->sieve_finished && s->free_buffers > 0) {
    uint32_t k = first_free_block(s);
    uint32_t n = range_sieve_next(s->sieve, s->blocks[k].bitmap, s->block_words, &s->blocks[k].base);
    finish_block(s, k, n);
  }
  // Only a caller that holds chunks unreleased gets here without a current
  // block; the end (with next_base unmoved) ends its loop without losing work.
  if (s->current_block == s->block_count) return s->sieve->end;
  return hand_out(s, words);
}

#endif

void prime_source_release_chunk(prime_source* s, uint64_t base) {
#ifndef KORVANE_BOINC
  std::lock_guard<std::mutex> state(s->state_lock);
#endif
  uint64_t span = 2 * uint64_t{s->block_bits};
  for (uint32_t k = 0; k < s->block_count; ++k) {
    block_buffer& b = s->blocks[k];
    if (b.released >= s->chunks_per_block || base < b.base || base - b.base >= span) continue;
    b.released += 1;
    if (b.released == s->chunks_per_block) {
      s->free_buffers += 1;
      if (s->free_buffers == 1) wake_waiters(s);
    }
    return;
  }
}

uint64_t prime_source_position(prime_source* s) {
#ifndef KORVANE_BOINC
  std::lock_guard<std::mutex> state(s->state_lock);
#endif
  return s->next_base;
}

uint64_t prime_source_position_unlocked(const prime_source* s) { return s->next_base; }

uint32_t prime_source_chunk_words(const prime_source* s) { return s->chunk_words; }

void prime_source_destroy(prime_source* s) {
  if (!s) return;
  for (uint32_t k = 0; k < s->block_count; ++k) free(s->blocks[k].bitmap);
  range_sieve_destroy(s->sieve);
  s->~prime_source();
  free(s);
}
