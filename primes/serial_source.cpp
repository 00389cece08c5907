// The serial prime source: one range_sieve over the candidate range and a
// ring of block buffers that the workers sieve in turn (the one that finds a
// free buffer and an idle sieve, a try-lock), each block handed out chunk by
// chunk. A buffer with released = chunks_per_block is free and only the
// sieve_lock holder touches it, so its base is read only after released <
// chunks_per_block has been checked. The BOINC build has one caller and no locks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "primes/prime_source_parts.h"

namespace prime_source_detail {

namespace {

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
uint64_t hand_out(prime_source* s, prime_chunk* chunk) {
  uint32_t k = s->current_block;
  block_buffer& b = s->blocks[k];
  uint64_t base = s->next_base;
  if (b.bitmap) {
    chunk->words = b.bitmap + size_t{b.handed_out} * s->chunk_words;
    chunk->halves = nullptr;
    chunk->count = 0;
  } else {
    const uint32_t* starts = b.list.chunk_start + b.handed_out;
    chunk->words = nullptr;
    chunk->halves = b.list.halves + starts[0];
    chunk->count = starts[1] - starts[0];
  }
  chunk->origin = b.base;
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
  const uint32_t used = chunks_in_range(s, b.base, words);
  if (block_reaches_end(s, b.base)) {
    s->sieve_finished = true;
    if (b.bitmap) memset(b.bitmap + words, 0, (size_t{used} * s->chunk_words - words) * sizeof(uint32_t));
  }
  b.released = s->chunks_per_block - used;
  b.handed_out = 0;
  if (s->current_block == s->block_count) s->current_block = static_cast<uint8_t>(k);
  s->free_buffers -= 1;
}

uint32_t first_free_block(const prime_source* s) {
  uint32_t k = 0;
  while (s->blocks[k].released != s->chunks_per_block) ++k;
  return k;
}

// The next block of the serial source into block buffer k, from the cursor
// or the engine.
uint32_t serial_next(prime_source* s, uint32_t k, uint64_t* base) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (s->serial_engine) return serial_engine_next(s, k, base);
#endif
  return range_sieve_next(s->sieve, s->blocks[k].bitmap, s->block_words, base);
}

#ifndef KORVANE_BOINC
// Entered holding both locks; sieves outside state_lock so that the other
// workers keep taking and releasing chunks meanwhile. Returns holding
// state_lock only.
void sieve_block(prime_source* s, std::unique_lock<std::mutex>& state) {
  uint32_t k = first_free_block(s);
  state.unlock();
  uint64_t base;
  uint32_t words = serial_next(s, k, &base);
  s->blocks[k].base = base;
  state.lock();
  finish_block(s, k, words);
  s->sieve_lock.unlock();
  wake_waiters(s);
}
#endif

} // namespace

void serial_start(prime_source* s, bool engine) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (engine) {
    s->serial_engine = true;
    primesieve_init(&s->iterator);
    primesieve_jump_to(&s->iterator, s->sieve->position, s->sieve->end);
    s->pending = s->buffered = 0; // no buffer yet: the first block asks for one
  }
#else
  (void)engine;
#endif
  for (uint32_t k = 0; k < s->block_count; ++k) {
    block_buffer& b = s->blocks[k];
    b.released = b.handed_out = s->chunks_per_block;
#ifdef KORVANE_HAVE_PRIMESIEVE
    if (s->serial_engine) {
      list_init(b.list, s->block_bits, std::max<uint64_t>(s->sieve->position, 3), s->chunks_per_block);
      continue;
    }
#endif
    b.bitmap = static_cast<uint32_t*>(alloc_or_exit(size_t{s->block_words} * sizeof(uint32_t)));
  }
}

#ifndef KORVANE_BOINC

uint64_t serial_next_chunk(prime_source* s, prime_chunk* chunk) {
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
  return hand_out(s, chunk);
}

#else

// One caller that releases each chunk before asking for the next: there is
// always a free buffer or a current block, so this never waits.
uint64_t serial_next_chunk(prime_source* s, prime_chunk* chunk) {
  if (s->exhausted) return s->sieve->end;
  if (!s->sieve_finished && s->free_buffers > 0) {
    uint32_t k = first_free_block(s);
    uint32_t n = serial_next(s, k, &s->blocks[k].base);
    finish_block(s, k, n);
  }
  // Only a caller that holds chunks unreleased gets here without a current
  // block; the end (with next_base unmoved) ends its loop without losing work.
  if (s->current_block == s->block_count) return s->sieve->end;
  return hand_out(s, chunk);
}

#endif

void serial_release_chunk(prime_source* s, uint64_t base) {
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

void serial_free(prime_source* s) {
  for (uint32_t k = 0; k < s->block_count; ++k) {
    free(s->blocks[k].bitmap);
    list_free(s->blocks[k].list);
  }
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (s->serial_engine) primesieve_free_iterator(&s->iterator);
#endif
}

} // namespace prime_source_detail
