// The shared prime source: chunks handed out in strictly increasing order of
// base (each base is the previous one plus 2 * chunk bits). Invariant: every
// number below next_base has been handed out.
// Serial mode: one range_sieve over the candidate range and a ring of block
// buffers that the workers sieve in turn. A buffer with released =
// chunks_per_block is free and only the sieve_lock holder touches it, so its
// base is read only after released < chunks_per_block has been checked.
// Lane mode (several CPUs, no sieving prime inside the range): L lane
// threads, lane j sieving blocks j, j + L, j + 2L, ... with a cursor of its
// own, which skips the L - 1 blocks of the other lanes between two of its
// blocks (range_sieve_skip). Block i goes to slot i % 2L, so each lane fills
// two slots in turn while the workers take chunks from the others.
// Where the sieving primes cover the square root of the range's end, the set
// bits are exactly the primes of the range, so a lane may instead fill its
// runs from libprimesieve (the engine): a primesieve_iterator of its own,
// one bit set per prime, no cursor and no skip.
#include "primes/prime_source.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/util.h"
#include "primes/range_sieve.h"

#ifndef KORVANE_BOINC
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include "driver/helper_pool.h"
#include "primes/sieve_tunables.h"
#include "primes/small_primes.h"
#ifdef KORVANE_HAVE_PRIMESIEVE
#include <primesieve.h>
#endif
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

#ifndef KORVANE_BOINC
// One block of the lane mode. A slot is free when released = its chunks;
// then only its lane touches it.
struct lane_slot {
  uint64_t block = 0;    // block number, valid when ready
  uint64_t base = 0;
  uint32_t used = 0;     // chunks holding part of the range
  uint32_t handed_out = 0;
  uint32_t released = 0; // counts the unused chunks too
  bool ready = false;
  uint32_t* bitmap = nullptr;
};

struct lane_state {
  prime_source* source;
  uint32_t index;
  range_sieve* cursor;
  std::thread thread;
  bool dismissed = false; // under state_lock: handed back before the lanes began
};
#endif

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
  range_sieve* sieve = nullptr; // serial mode; lane 0's cursor in lane mode
#ifndef KORVANE_BOINC
  // Lane mode, when lane_count >= 2 (all under state_lock but the cursors
  // and the bitmaps of slots being sieved).
  uint32_t lane_count = 0, slot_count = 0;
  uint32_t run_blocks = 1;   // consecutive blocks a lane sieves before it skips
  bool engine = false;       // runs filled from libprimesieve, lanes have no cursor
  uint64_t first = 0;        // base of block 0
  uint64_t current = 0;      // block number of the next chunk
  bool stopping = false;     // destroy: lanes leave
  lane_state* lanes = nullptr;
  lane_slot* slots = nullptr;
  uint32_t* skip_mod = nullptr; // (L - 1) * block_bits mod each table prime up to it
  uint32_t skip_count = 0;
  std::condition_variable lane_cv, chunk_cv;
#endif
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

#ifndef KORVANE_BOINC

namespace {

std::atomic<uint32_t> forced_lanes{0};
std::atomic<uint32_t> forced_engine{0};

#ifdef KORVANE_HAVE_PRIMESIEVE
// True when every odd composite below the cursor's end has a prime factor
// among its sieving primes, i.e. the square of the next odd prime after them
// is at least the end: then its set bits are the primes. The table holds every
// odd prime below its limit, so that next prime is its next entry, or at
// least limit | 1 after its last.
bool sieve_covers_root(const range_sieve* c) {
  const small_prime_table& t = g_small_primes;
  if (!t.entries || c->prime_count == 0 || c->prime_count > t.count) return false;
  const uint64_t next = c->prime_count < t.count ? t.entries[c->prime_count] : uint64_t{t.limit} | 1;
  return next * next >= c->end;
}
#endif

// Whether the lanes fill their runs from libprimesieve: where it is built in,
// gives the same bits (the sieving primes cover the root) and, unless a test
// forces a choice, measured faster.
bool use_engine(const range_sieve* c) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  const uint32_t forced = forced_engine.load(std::memory_order_relaxed);
  if (forced == 1 || !sieve_covers_root(c)) return false;
  if (forced == 2) return true;
  return c->end >= sieve_tunables::engine_min_end;
#else
  (void)c;
  return false;
#endif
}

// Lanes for this source: one per CPU of the run's budget that the workers
// leave (the helper count), within the memory budget of the cursors and their slots, and
// no more than the range has runs; 1 means serial mode. Lane j sieves runs
// j, j + L, ... of run_blocks blocks each. A lane pays off only when no
// sieving prime lies inside the range (its skip needs that), which also
// leaves the small ranges at the bottom to the serial mode.
uint32_t lane_count_for(prime_source* s, uint64_t first) {
  const range_sieve* c = s->sieve;
  const uint32_t largest = c->prime_count > 0 ? g_small_primes.entries[c->prime_count - 1] : 0;
  if (first <= largest || first >= c->end) return 1;
  const uint64_t blocks = (c->end - first - 1) / (2 * uint64_t{s->block_bits}) + 1;
  const uint64_t block_bytes = 4 * uint64_t{s->block_words};
  uint64_t lanes = forced_lanes.load(std::memory_order_relaxed);
  if (lanes == 0) lanes = helper_pool_helpers();
  lanes = std::min<uint64_t>(lanes, sieve_tunables::max_lanes);
  if (lanes < 2) return 1;
  s->engine = use_engine(c);
  // Longer runs where there are many sieving primes: each run visits all.
  const uint64_t run_bytes =
      s->engine ? std::clamp<uint64_t>(c->prime_count * sieve_tunables::engine_run_bytes_per_prime,
                                       sieve_tunables::lane_run_bytes, sieve_tunables::max_engine_run_bytes)
                : std::clamp<uint64_t>(c->prime_count / sieve_tunables::lane_run_primes_per_byte,
                                       sieve_tunables::lane_run_bytes, sieve_tunables::max_lane_run_bytes);
  // At least four runs per lane where the range allows: a short range
  // still spreads over every lane. The engine's runs each cost a jump of the
  // iterator, so there one run per lane is enough.
  const uint64_t runs_per_lane = s->engine ? 1 : 4;
  const uint64_t run = std::clamp<uint64_t>(std::min(run_bytes / block_bytes, blocks / (runs_per_lane * lanes)), 1,
                                            UINT32_MAX);
  if (forced_lanes.load(std::memory_order_relaxed) == 0) {
    const uint64_t buffers = 2 * run * block_bytes;
    const uint64_t per_lane = s->engine ? buffers + 8 * std::min<uint64_t>(c->prime_count, run * block_bytes)
                                        : buffers + 4 * uint64_t{c->prime_count};
    const uint64_t budget = s->engine ? sieve_tunables::engine_memory_budget : sieve_tunables::lane_memory_budget;
    lanes = std::min<uint64_t>(lanes, std::max<uint64_t>(budget / per_lane, 1));
  }
  lanes = std::min<uint64_t>(lanes, (blocks + run - 1) / run);
  s->run_blocks = static_cast<uint32_t>(run);
  return static_cast<uint32_t>(std::max<uint64_t>(lanes, 1));
}

// Finishes a sieved block in its slot (state_lock held): the block that
// reaches the end of the range keeps only the chunks that hold part of it;
// their words past the range are zero, and the chunks beyond count as
// released so they are never handed out.
void publish_slot(prime_source* s, lane_slot& slot, uint64_t block, uint64_t base, uint32_t words) {
  slot.block = block;
  slot.base = base;
  slot.handed_out = 0;
  if (s->sieve->end > base + 2 * uint64_t{s->block_bits}) {
    slot.used = s->chunks_per_block;
  } else {
    slot.used = (words - 1) / s->chunk_words + 1;
    memset(slot.bitmap + words, 0, (size_t{slot.used} * s->chunk_words - words) * sizeof(uint32_t));
  }
  slot.released = s->chunks_per_block - slot.used;
  slot.ready = true;
}

#ifdef KORVANE_HAVE_PRIMESIEVE
// Fills the bits of the odd numbers base .. stop - 2 (stop odd) from the
// iterator: one per prime, the rest zero, as the cursor's stretch would be.
// Returns the words written.
uint32_t engine_fill(primesieve_iterator* it, uint32_t* bitmap, uint64_t base, uint64_t stop) {
  const uint32_t bits = static_cast<uint32_t>((stop - base) / 2), words = (bits + 31) / 32;
  memset(bitmap, 0, size_t{words} * sizeof(uint32_t));
  primesieve_jump_to(it, base, stop);
  for (;;) {
    const uint64_t p = primesieve_next_prime(it);
    if (p >= stop) {
      // A failed iterator (out of memory) would leave the run without its
      // primes: that must end the run, never pass as a run without primes.
      if (p == PRIMESIEVE_ERROR || it->is_error) {
        fprintf(stderr, "%sprimesieve: cannot generate the primes from %llu\n", message_prefix(),
                static_cast<unsigned long long>(base));
        program_exit(alloc_fail_status);
      }
      return words;
    }
    const uint64_t i = (p - base) / 2;
    bitmap[i >> 5] |= 1u << (i & 31);
  }
}
#endif

// Lane j sieves runs j, j + L, ...: run r is one stretch of run_blocks
// blocks into the run buffer r % 2L, once all its slots are free, then
// published block by block.
void lane_main(lane_state* lane) {
  prime_source* s = lane->source;
  {
    std::unique_lock<std::mutex> state(s->state_lock);
    s->lane_cv.wait(state, [&] { return s->stopping || lane->dismissed || s->lane_count != 0; });
    if (s->stopping || lane->dismissed) return;
  }
  const uint32_t lanes = s->lane_count, run = s->run_blocks;
  const uint64_t block_span = 2 * uint64_t{s->block_bits};
  if (!s->engine)
    range_sieve_set_skip(lane->cursor, uint64_t{lanes - 1} * run * s->block_bits, s->skip_mod, s->skip_count, 1);
#ifdef KORVANE_HAVE_PRIMESIEVE
  primesieve_iterator it;
  primesieve_init(&it);
  struct iterator_guard {
    primesieve_iterator* it;
    ~iterator_guard() { primesieve_free_iterator(it); }
  } guard{&it};
#endif
  for (uint64_t r = lane->index;; r += lanes) {
    const uint64_t first_block = r * run;
    if (s->first + first_block * block_span >= s->sieve->end) return;
    // Blocks of this run inside the range.
    const uint64_t left = (s->sieve->end - (s->first + first_block * block_span) - 1) / block_span + 1;
    const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(run, left));
    lane_slot* slots = s->slots + first_block % s->slot_count;
    {
      std::unique_lock<std::mutex> state(s->state_lock);
      s->lane_cv.wait(state, [&] {
        if (s->stopping) return true;
        for (uint32_t g = 0; g < blocks; ++g)
          if (slots[g].released != s->chunks_per_block) return false;
        return true;
      });
      if (s->stopping) return;
      for (uint32_t g = 0; g < blocks; ++g) slots[g].ready = false;
    }
    uint64_t base;
    uint32_t words;
#ifdef KORVANE_HAVE_PRIMESIEVE
    if (s->engine) {
      base = s->first + first_block * block_span;
      words = engine_fill(&it, slots[0].bitmap, base, std::min(s->sieve->end, base + run * block_span));
    } else
#endif
      words = range_sieve_next(lane->cursor, slots[0].bitmap, run * s->block_words, &base);
    std::lock_guard<std::mutex> state(s->state_lock);
    for (uint32_t g = 0; g < blocks; ++g)
      publish_slot(s, slots[g], first_block + g, base + g * block_span,
                   std::min(words - g * s->block_words, s->block_words));
    s->chunk_cv.notify_all();
  }
}

// Lane mode if it applies and at least two lane threads start; otherwise
// the source stays serial (lane 0's cursor is the serial sieve). The lanes
// wait until the lane count is final: it sets their blocks and their skip,
// and a thread the system refuses leaves fewer lanes.
bool start_lanes(prime_source* s, uint32_t qmax) {
  const uint64_t first = s->sieve->position;
  const uint32_t planned = lane_count_for(s, first);
  if (planned < 2) return false;
  const uint64_t block_span = 2 * uint64_t{s->block_bits};
  s->first = first;
  s->lanes = new (alloc_or_exit(planned * sizeof(lane_state))) lane_state[planned];
  uint32_t started = 0;
  for (; started < planned; ++started) {
    lane_state& l = s->lanes[started];
    l.source = s;
    l.index = started;
    // With the engine the lanes need no cursor (lane 0's stays unused).
    l.cursor = started == 0 ? s->sieve
               : s->engine  ? nullptr
                            : range_sieve_create(first + uint64_t{started} * s->run_blocks * block_span,
                                                 s->sieve->end, qmax);
    if (l.cursor) l.cursor->whole_stretches = true;
    try {
      l.thread = std::thread(lane_main, &l);
    } catch (const std::system_error& e) {
      if (started > 0) range_sieve_destroy(l.cursor);
      // A refused thread (a process or thread limit) leaves fewer lanes, or
      // the serial source below two; the run goes on and says so.
      fprintf(stderr, "%sOnly %u of %u prime sieve threads could be started: %s\n", message_prefix(), started, planned,
              e.what());
      // The system's limit is reached: hand back a thread for each worker,
      // which the run cannot do without (the lanes only speed it up).
      const uint32_t reserve = helper_pool_workers();
      const uint32_t kept = started > reserve ? started - reserve : 0;
      {
        std::lock_guard<std::mutex> state(s->state_lock);
        for (uint32_t j = kept; j < started; ++j) s->lanes[j].dismissed = true;
      }
      s->lane_cv.notify_all();
      for (uint32_t j = kept; j < started; ++j) {
        s->lanes[j].thread.join();
        if (j > 0) range_sieve_destroy(s->lanes[j].cursor);
      }
      started = kept;
      break;
    }
  }
  if (started < 2) {
    {
      std::lock_guard<std::mutex> state(s->state_lock);
      s->stopping = true;
    }
    s->lane_cv.notify_all();
    if (started == 1) s->lanes[0].thread.join();
    s->stopping = false;
    s->sieve->whole_stretches = false;
    for (uint32_t j = 0; j < planned; ++j) s->lanes[j].~lane_state();
    free(s->lanes);
    s->lanes = nullptr;
    return false;
  }
  const uint64_t skip_bits = uint64_t{started - 1} * s->run_blocks * s->block_bits;
  const uint32_t slot_count = 2 * started * s->run_blocks;
  const uint32_t* entries = g_small_primes.entries;
  const uint32_t count = s->sieve->prime_count;
  // The engine's lanes do not skip: no residues.
  const uint32_t skip_count =
      s->engine ? 0 : static_cast<uint32_t>(std::upper_bound(entries, entries + count, skip_bits) - entries);
  auto* skip_mod = static_cast<uint32_t*>(alloc_or_exit((size_t{skip_count} + 1) * sizeof(uint32_t)));
  for (uint32_t k = 0; k < skip_count; ++k) skip_mod[k] = static_cast<uint32_t>(skip_bits % entries[k]);
  // Slot k lies in run buffer k / run_blocks, so each run is one bitmap.
  auto* slots = new (alloc_or_exit(slot_count * sizeof(lane_slot))) lane_slot[slot_count];
  const size_t run_words = size_t{s->run_blocks} * s->block_words;
  for (uint32_t k = 0; k < slot_count; ++k) {
    slots[k].released = s->chunks_per_block;
    if (k % s->run_blocks == 0) slots[k].bitmap = static_cast<uint32_t*>(alloc_or_exit(run_words * sizeof(uint32_t)));
    else slots[k].bitmap = slots[k - 1].bitmap + s->block_words;
  }
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    s->skip_mod = skip_mod;
    s->skip_count = skip_count;
    s->slots = slots;
    s->slot_count = slot_count;
    s->lane_count = started;
  }
  s->lane_cv.notify_all();
  return true;
}

} // namespace

#endif

#ifndef KORVANE_BOINC

namespace {

// The next chunk in lane mode: from the slot of the current block once its
// lane has published it.
uint64_t lane_next_chunk(prime_source* s, const uint32_t** words) {
  std::unique_lock<std::mutex> state(s->state_lock);
  lane_slot* slot = nullptr;
  for (;;) {
    if (s->exhausted) return s->sieve->end;
    slot = &s->slots[s->current % s->slot_count];
    if (slot->ready && slot->block == s->current) break;
    s->chunk_cv.wait(state);
  }
  const uint64_t base = s->next_base;
  *words = slot->bitmap + size_t{slot->handed_out} * s->chunk_words;
  slot->handed_out += 1;
  s->next_base += 2 * uint64_t{s->chunk_bits};
  if (s->next_base >= s->sieve->end) {
    s->exhausted = true;
    s->chunk_cv.notify_all();
  } else if (slot->handed_out == slot->used) {
    s->current += 1;
  }
  return base;
}

void lane_release_chunk(prime_source* s, uint64_t base) {
  if (base < s->first) return;
  const uint64_t block = (base - s->first) / (2 * uint64_t{s->block_bits});
  bool freed = false;
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    lane_slot& slot = s->slots[block % s->slot_count];
    if (!slot.ready || slot.block != block || slot.released >= s->chunks_per_block) return;
    slot.released += 1;
    freed = slot.released == s->chunks_per_block;
  }
  if (freed) s->lane_cv.notify_all();
}

void stop_lanes(prime_source* s) {
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    s->stopping = true;
  }
  s->lane_cv.notify_all();
  for (uint32_t j = 0; j < s->lane_count; ++j) {
    s->lanes[j].thread.join();
    if (j > 0) range_sieve_destroy(s->lanes[j].cursor);
    s->lanes[j].~lane_state();
  }
  free(s->lanes);
  for (uint32_t k = 0; k < s->slot_count; k += s->run_blocks) free(s->slots[k].bitmap);
  free(s->slots);
  free(s->skip_mod);
}

} // namespace

void prime_source_test_set_lanes(uint32_t lanes) { forced_lanes.store(lanes, std::memory_order_relaxed); }

void prime_source_test_set_engine(uint32_t engine) { forced_engine.store(engine, std::memory_order_relaxed); }

bool prime_source_test_uses_engine(const prime_source* s) { return s->lane_count != 0 && s->engine; }

bool prime_source_has_engine() {
#ifdef KORVANE_HAVE_PRIMESIEVE
  return true;
#else
  return false;
#endif
}

#endif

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
#ifndef KORVANE_BOINC
  if (start_lanes(s, qmax)) return s;
#endif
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
  if (s->lane_count != 0) return lane_next_chunk(s, words);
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
  if (s->lane_count != 0) return lane_release_chunk(s, base);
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
#ifndef KORVANE_BOINC
  if (s->lane_count != 0) stop_lanes(s);
#endif
  for (uint32_t k = 0; k < s->block_count; ++k) free(s->blocks[k].bitmap);
  range_sieve_destroy(s->sieve);
  s->~prime_source();
  free(s);
}
