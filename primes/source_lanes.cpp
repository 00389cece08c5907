// The prime source's lanes (several CPUs, no sieving prime inside the range):
// L lane threads, lane j sieving runs j, j + L, j + 2L, ... of consecutive
// blocks with a cursor of its own, which skips the other lanes' runs between
// two of its runs (range_sieve_skip). Each run goes to one of two run buffers
// of its lane, so each lane fills one while the workers take chunks from the
// other. A lane turns its run into a list of the primes of each chunk, so
// that the workers only copy them into their batches: the bit scan runs on
// the lanes. Where the engine gives the same bits, a lane fills its lists from
// libprimesieve instead: an iterator of its own, no cursor, no skip.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/helper_pool.h"
#include "base/memory_limits.h"
#include "base/threads.h"
#include "base/util.h"
#include "primes/prime_source_parts.h"
#include "primes/sieve_tunables.h"
#include "primes/small_primes.h"

#ifndef KORVANE_BOINC

namespace prime_source_detail {

namespace {

std::atomic<uint32_t> forced_lanes{0};
std::atomic<uint32_t> forced_engine{0};

} // namespace

// Whether the lanes fill their runs from libprimesieve: where it is built in,
// gives the same bits (every odd composite below the range's end has a
// prime factor among the sieving primes, i.e. the square of the next prime
// after them is at least the end: then the set bits are the primes) and,
// unless a test forces a choice, measured faster.
bool use_engine(const sieving_primes& p, uint64_t end) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  const uint32_t forced = forced_engine.load(std::memory_order_relaxed);
  if (forced == 1 || p.next * p.next < end) return false;
  if (forced == 2) return true;
#endif
  return engine_gives_the_bits(p, end);
}

// Lanes wanted before memory and the range's length are counted: one per CPU
// of the run's budget that the workers leave (the helper count), or a test's
// choice; below two, and for a range that holds a sieving prime (the skip
// needs none there, which also leaves the small ranges at the bottom to the
// serial mode), the serial source.
uint32_t lanes_wanted(const sieving_primes& p, uint64_t first, uint64_t end) {
  if (first <= p.largest || first >= end) return 1;
  uint64_t lanes = forced_lanes.load(std::memory_order_relaxed);
  if (lanes == 0) lanes = helper_pool_helpers();
  return static_cast<uint32_t>(std::min<uint64_t>(lanes, sieve_tunables::max_lanes));
}

namespace {

// What the serial source holds beyond the table: one cursor (4 to 6 bytes a
// sieving prime) or one libprimesieve iterator that goes on from block to
// block (measured near 2^62, 1.05e8 sieving primes: 650 MB), counted as 8.
uint64_t serial_bytes(const sieving_primes& p) { return 8 * p.count; }

// Lanes of per_lane bytes each that the run's memory limit leaves room for.
uint64_t lanes_within_memory(uint64_t per_lane) {
  const uint64_t available = memory_available();
  return available == UINT64_MAX ? UINT64_MAX : available / std::max<uint64_t>(per_lane, 1);
}

void report_fewer_lanes(uint64_t lanes, uint64_t wanted) {
  char limit[32];
  format_bytes(memory_allowed(), limit, sizeof limit);
  if (lanes < 2)
    fprintf(stderr, "%sMemory limit %s: the serial prime sieve instead of %" PRIu64 " lanes\n", message_prefix(), limit,
            wanted);
  else
    fprintf(stderr, "%sMemory limit %s: %" PRIu64 " prime sieve lanes instead of %" PRIu64 "\n", message_prefix(), limit,
            lanes, wanted);
}

// Lanes for this source within the memory budget of the cursors, bitmaps and
// lists, and no more than the range has runs; 1 means serial mode. Lane j
// sieves runs j, j + L, ... of run_blocks blocks each.
// Under a memory limit, also within what the run has left (said once).
uint32_t lane_count_for(prime_source* s, uint64_t first) {
  const uint64_t end = s->sieve->end;
  const sieving_primes& p = s->sieving;
  uint64_t lanes = lanes_wanted(p, first, end);
  if (lanes < 2) {
    if (lanes_within_memory(serial_bytes(p)) == 0) memory_not_enough(serial_bytes(p));
    return 1;
  }
  const uint64_t blocks = (end - first - 1) / (2 * uint64_t{s->block_bits}) + 1;
  const uint64_t block_bytes = 4 * uint64_t{s->block_words};
  // Longer runs where there are many sieving primes: each run visits all.
  const uint64_t run_bytes =
      s->engine ? std::clamp<uint64_t>(p.count * sieve_tunables::engine_run_bytes_per_prime,
                                       sieve_tunables::min_engine_run_bytes, sieve_tunables::max_engine_run_bytes)
                : std::clamp<uint64_t>(p.count / sieve_tunables::lane_run_primes_per_byte,
                                       sieve_tunables::lane_run_bytes, sieve_tunables::max_lane_run_bytes);
  // At least four runs per lane where the range allows: a short range
  // still spreads over every lane. The engine's runs each cost a jump of the
  // iterator, so there one run per lane is enough.
  const uint64_t runs_per_lane = s->engine ? 1 : 4;
  const uint64_t run = std::clamp<uint64_t>(std::min(run_bytes / block_bytes, blocks / (runs_per_lane * lanes)), 1,
                                            UINT32_MAX);
  if (forced_lanes.load(std::memory_order_relaxed) == 0) {
    const uint64_t lists = 2 * list_bytes(8 * run * block_bytes, first, run * s->chunks_per_block);
    // A cursor holds 4 bytes per sieving prime, 6 for those in its buckets.
    const uint64_t cursor = (p.limit >= sieve_tunables::bucket_prime_min ? 6 : 4) * p.count;
    const uint64_t per_lane = s->engine ? lists + 8 * std::min<uint64_t>(p.count, run * block_bytes)
                                        : lists + run * block_bytes + cursor;
    const uint64_t budget = s->engine ? sieve_tunables::engine_memory_budget : sieve_tunables::lane_memory_budget;
    lanes = std::min<uint64_t>(lanes, std::max<uint64_t>(budget / per_lane, 1));
    // Under a memory limit the lanes share what the run has left. Where two
    // do not fit the serial source serves, if it fits; near 2^62 it needs
    // more than two lanes of the engine, and then nothing fits. The
    // engine's lane as measured near 2^62 (1.05e8 sieving primes, runs
    // of 16 MiB or fewer): about 198 MB of address space whatever the run,
    // so 9 bytes per sieving prime up to the longest run, plus the lists.
    const uint64_t fit_lane = s->engine ? lists + 9 * std::min<uint64_t>(p.count, sieve_tunables::max_engine_run_bytes)
                                        : per_lane;
    const uint64_t fitting = lanes_within_memory(fit_lane);
    if (fitting < lanes) {
      if (fitting < 2 && lanes_within_memory(serial_bytes(p)) == 0)
        memory_not_enough(std::min(serial_bytes(p), 2 * fit_lane));
      report_fewer_lanes(fitting < 2 ? 1 : fitting, lanes);
      lanes = fitting < 2 ? 1 : fitting;
    }
  }
  lanes = std::min<uint64_t>(lanes, (blocks + run - 1) / run);
  s->run_blocks = static_cast<uint32_t>(run);
  return static_cast<uint32_t>(std::max<uint64_t>(lanes, 1));
}

// Puts a sieved block into use (state_lock held): the block that reaches the
// end of the range keeps only the chunks that hold part of it (their lists
// end at the range's end); the chunks beyond count as released so they are
// never handed out.
void publish_slot(prime_source* s, lane_slot& slot, uint64_t block, uint64_t base, uint32_t words) {
  slot.block = block;
  slot.base = base;
  slot.handed_out = 0;
  slot.used = chunks_in_range(s, base, words);
  slot.released = s->chunks_per_block - slot.used;
  slot.ready = true;
}

// Lane j sieves runs j, j + L, ...: run r is one stretch of run_blocks
// blocks into run buffer r % 2L, once all its slots are free, then published
// block by block.
void lane_main(lane_state* lane) {
  memory_scope scope("a prime sieve lane");
  prime_source* s = lane->source;
  {
    std::unique_lock<std::mutex> state(s->state_lock);
    lane->cv.wait(state, [&] { return s->stopping || lane->dismissed || s->lane_count != 0; });
    if (s->stopping || lane->dismissed) return;
  }
  const uint32_t lanes = s->lane_count, run = s->run_blocks;
  const uint64_t block_span = 2 * uint64_t{s->block_bits};
  const uint32_t run_chunks = run * s->chunks_per_block;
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
    const uint32_t first_slot = static_cast<uint32_t>(first_block % s->slot_count);
    lane_slot* slots = s->slots + first_slot;
    run_list& list = s->runs[first_slot / run];
    {
      std::unique_lock<std::mutex> state(s->state_lock);
      // Every slot of the run buffer, also past a last run's blocks: they
      // share its list.
      lane->cv.wait(state, [&] {
        if (s->stopping) return true;
        for (uint32_t g = 0; g < run; ++g)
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
      words = engine_fill(&it, list, base, std::min(s->sieve->end, base + run * block_span), s->chunk_bits,
                          run_chunks);
    } else
#endif
    {
      words = range_sieve_next(lane->cursor, lane->bitmap, run * s->block_words, &base);
      bitmap_to_list(lane->bitmap, words, s->chunk_words, run_chunks, list);
    }
    list.origin = base;
    std::lock_guard<std::mutex> state(s->state_lock);
    for (uint32_t g = 0; g < blocks; ++g)
      publish_slot(s, slots[g], first_block + g, base + g * block_span,
                   std::min(words - g * s->block_words, s->block_words));
    s->chunk_cv.notify_all();
  }
}

// Lane j's cursor (lane 0's is the source's own) and bitmap.
void free_lane(lane_state& l, uint32_t j) {
  if (j > 0) range_sieve_destroy(l.cursor);
  free(l.bitmap);
  l.bitmap = nullptr;
}

} // namespace

// Lane mode if it applies and at least two lane threads start; otherwise
// the source stays serial (lane 0's cursor is the serial sieve). The lanes
// wait until the lane count is final: it sets their runs and their skip,
// and a thread the system refuses leaves fewer lanes.
bool start_lanes(prime_source* s, uint32_t qmax) {
  const uint64_t first = s->sieve->position;
  const uint32_t planned = lane_count_for(s, first);
  if (planned < 2) return false;
  const uint64_t block_span = 2 * uint64_t{s->block_bits};
  const size_t run_words = size_t{s->run_blocks} * s->block_words;
  s->first = first;
  s->lanes = new (alloc_or_exit(planned * sizeof(lane_state))) lane_state[planned];
  uint32_t started = start_threads(0, planned, "prime sieve threads", [&](uint32_t j) {
    lane_state& l = s->lanes[j];
    l.source = s;
    l.index = j;
    // The thread first: it waits for the lane count, set under state_lock
    // after its cursor and bitmap, so a refused start leaves nothing to undo.
    l.thread = std::thread(lane_main, &l);
    // With the engine the lanes need no cursor (lane 0's stays unused) and
    // no bitmap.
    l.cursor = j == 0      ? s->sieve
               : s->engine ? nullptr
                           : range_sieve_create(first + uint64_t{j} * s->run_blocks * block_span, s->sieve->end, qmax);
    if (l.cursor) l.cursor->whole_stretches = true;
    if (!s->engine) l.bitmap = static_cast<uint32_t*>(alloc_or_exit(run_words * sizeof(uint32_t)));
  });
  if (started < planned) {
    // A refused thread (a process or thread limit) leaves fewer lanes, or
    // the serial source below two; the run goes on and has said so. The
    // system's limit is reached: hand back a thread for each worker, which
    // the run cannot do without (the lanes only speed it up).
    const uint32_t reserve = helper_pool_workers();
    const uint32_t kept = started > reserve ? started - reserve : 0;
    {
      std::lock_guard<std::mutex> state(s->state_lock);
      for (uint32_t j = kept; j < started; ++j) s->lanes[j].dismissed = true;
    }
    for (uint32_t j = kept; j < started; ++j) s->lanes[j].cv.notify_all();
    for (uint32_t j = kept; j < started; ++j) {
      s->lanes[j].thread.join();
      free_lane(s->lanes[j], j);
    }
    started = kept;
  }
  if (started < 2) {
    {
      std::lock_guard<std::mutex> state(s->state_lock);
      s->stopping = true;
    }
    if (started == 1) {
      s->lanes[0].cv.notify_all();
      s->lanes[0].thread.join();
      free_lane(s->lanes[0], 0);
    }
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
  // Slot k lies in run k / run_blocks, so each run is one list.
  auto* slots = new (alloc_or_exit(slot_count * sizeof(lane_slot))) lane_slot[slot_count];
  for (uint32_t k = 0; k < slot_count; ++k) slots[k].released = s->chunks_per_block;
  const uint32_t run_count = slot_count / s->run_blocks, run_chunks = s->run_blocks * s->chunks_per_block;
  auto* runs = new (alloc_or_exit(run_count * sizeof(run_list))) run_list[run_count];
  for (uint32_t k = 0; k < run_count; ++k) list_init(runs[k], 32 * run_words, first, run_chunks);
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    s->skip_mod = skip_mod;
    s->skip_count = skip_count;
    s->slots = slots;
    s->slot_count = slot_count;
    s->runs = runs;
    s->lane_count = started;
  }
  for (uint32_t j = 0; j < started; ++j) s->lanes[j].cv.notify_all();
  return true;
}

// The next chunk in lane mode: from the slot of the current block once its
// lane has published it.
uint64_t lane_next_chunk(prime_source* s, prime_chunk* chunk) {
  std::unique_lock<std::mutex> state(s->state_lock);
  lane_slot* slot = nullptr;
  uint32_t k = 0;
  for (;;) {
    if (s->exhausted) return s->sieve->end;
    k = static_cast<uint32_t>(s->current % s->slot_count);
    slot = &s->slots[k];
    if (slot->ready && slot->block == s->current) break;
    s->chunk_cv.wait(state);
  }
  const uint64_t base = s->next_base;
  const run_list& list = s->runs[k / s->run_blocks];
  const uint32_t c = (k % s->run_blocks) * s->chunks_per_block + slot->handed_out;
  chunk->words = nullptr;
  chunk->halves = list.halves + list.chunk_start[c];
  chunk->count = list.chunk_start[c + 1] - list.chunk_start[c];
  chunk->origin = list.origin;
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
  lane_state* owner = nullptr;
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    const uint32_t k = static_cast<uint32_t>(block % s->slot_count);
    lane_slot& slot = s->slots[k];
    if (!slot.ready || slot.block != block || slot.released >= s->chunks_per_block) return;
    slot.released += 1;
    if (slot.released != s->chunks_per_block) return;
    // The lane of this run buffer waits for all of its slots.
    const uint32_t first = k - k % s->run_blocks;
    for (uint32_t g = first; g < first + s->run_blocks; ++g)
      if (s->slots[g].released != s->chunks_per_block) return;
    owner = &s->lanes[(k / s->run_blocks) % s->lane_count];
  }
  owner->cv.notify_all();
}

void stop_lanes(prime_source* s) {
  {
    std::lock_guard<std::mutex> state(s->state_lock);
    s->stopping = true;
  }
  for (uint32_t j = 0; j < s->lane_count; ++j) s->lanes[j].cv.notify_all();
  for (uint32_t j = 0; j < s->lane_count; ++j) {
    s->lanes[j].thread.join();
    free_lane(s->lanes[j], j);
    s->lanes[j].~lane_state();
  }
  free(s->lanes);
  const uint32_t run_count = s->slot_count / s->run_blocks;
  for (uint32_t k = 0; k < run_count; ++k) list_free(s->runs[k]);
  free(s->runs);
  free(s->slots);
  free(s->skip_mod);
}

} // namespace prime_source_detail

void prime_source_test_set_lanes(uint32_t lanes) {
  prime_source_detail::forced_lanes.store(lanes, std::memory_order_relaxed);
}

void prime_source_test_set_engine(uint32_t engine) {
  prime_source_detail::forced_engine.store(engine, std::memory_order_relaxed);
}

bool prime_source_test_uses_engine(const prime_source* s) { return s->lane_count != 0 && s->engine; }

#endif
