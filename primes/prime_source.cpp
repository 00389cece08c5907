// The shared prime source: chunks handed out in strictly increasing order of
// base (each base is the previous one plus 2 * chunk bits). Invariant: every
// number below next_base has been handed out.
// Serial mode: one range_sieve over the candidate range and a ring of block
// buffers that the workers sieve in turn. A buffer with released =
// chunks_per_block is free and only the sieve_lock holder touches it, so its
// base is read only after released < chunks_per_block has been checked.
// Lane mode (several CPUs, no sieving prime inside the range): L lane
// threads, lane j sieving runs j, j + L, j + 2L, ... of consecutive blocks
// with a cursor of its own, which skips the other lanes' runs between two of
// its runs (range_sieve_skip). Each run goes to one of two run buffers of its
// lane, so each lane fills one while the workers take chunks from the other.
// A lane turns its run into a list of the primes of each chunk, so that the
// workers only copy them into their batches: the bit scan runs on the lanes.
// Where the sieving primes cover the square root of the range's end, the set
// bits are exactly the primes of the range, so a lane may instead fill its
// lists from libprimesieve (the engine): a primesieve_iterator of its own,
// no cursor, no skip, and no table of sieving primes beyond the first.
#include "primes/prime_source.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/util.h"
#include "primes/range_sieve.h"
#include "primes/small_primes.h"

#ifndef KORVANE_BOINC
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include "base/helper_pool.h"
#include "primes/sieve_tunables.h"
#endif
#ifdef KORVANE_HAVE_PRIMESIEVE
#include <primesieve.h>
#endif

namespace {

constexpr uint32_t min_blocks = 2;
constexpr uint32_t max_blocks = 4;
constexpr uint32_t min_chunk_bytes = 8;
// Keeps every bit offset of a stretch within 32 bits (range_sieve's bound).
constexpr uint32_t max_block_bytes = 1u << 28;

// The primes of one run of blocks: chunk c of the run holds the primes
// origin + 2 * halves[j] for chunk_start[c] <= j < chunk_start[c + 1]. The
// list grows when a run holds more primes than it has room for, only while
// its lane owns every slot of the run.
struct run_list {
  uint32_t* halves = nullptr;
  size_t capacity = 0;
  uint32_t* chunk_start = nullptr;
  uint64_t origin = 0;
};

struct block_buffer {
  uint32_t released = 0;   // chunks released; chunks_per_block = free
  uint32_t handed_out = 0; // chunks handed out so far
  uint64_t base = 0;       // base of the block it holds
  uint32_t* bitmap = nullptr;
  run_list list;           // instead of the bitmap where the serial engine fills it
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
};


struct lane_state {
  prime_source* source;
  uint32_t index;
  range_sieve* cursor;
  uint32_t* bitmap = nullptr; // the cursor's run, before it becomes a list
  // Wakes this lane only (its run freed, the lanes begin, stop): a
  // condition shared by all lanes woke every one of them at each freed block.
  std::condition_variable cv;
  std::thread thread;
  bool dismissed = false; // under state_lock: handed back before the lanes began
};

#endif

// The sieving primes of a range, known without the whole table: the limit
// (largest allowed), the largest prime and the next prime after it, and how
// many there are (exact from the table, or an estimate for sizing).
struct sieving_primes {
  uint32_t limit = 0;
  uint64_t largest = 0, next = 0;
  uint64_t count = 0;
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
  range_sieve* sieve = nullptr; // serial mode; lane 0's cursor in lane mode
#ifdef KORVANE_HAVE_PRIMESIEVE
  // Serial mode where the sieving primes cover the root: the blocks' lists
  // come from one iterator that goes on from block to block (no jumps), and
  // the cursor only keeps the position. pending indexes the first prime of
  // the iterator's buffer not yet in a block.
  bool serial_engine = false;
  size_t pending = 0, buffered = 0; // buffered: primes in the iterator's buffer
  primesieve_iterator iterator;
#endif
#ifndef KORVANE_BOINC
  // Lane mode, when lane_count >= 2 (all under state_lock but the cursors
  // and the bitmaps of slots being sieved).
  uint32_t lane_count = 0, slot_count = 0;
  uint32_t run_blocks = 1;   // consecutive blocks a lane sieves before it skips
  bool engine = false;       // runs filled from libprimesieve, lanes have no cursor
  sieving_primes sieving;
  run_list* runs = nullptr;  // slot_count / run_blocks of them
  uint64_t first = 0;        // base of block 0
  uint64_t current = 0;      // block number of the next chunk
  bool stopping = false;     // destroy: lanes leave
  lane_state* lanes = nullptr;
  lane_slot* slots = nullptr;
  uint32_t* skip_mod = nullptr; // (L - 1) * block_bits mod each table prime up to it
  uint32_t skip_count = 0;
  std::condition_variable chunk_cv;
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

// Room for at least need entries in the list, keeping those below kept.
void grow_list(run_list& list, size_t need, size_t kept) {
  if (need <= list.capacity) return;
  const size_t capacity = std::max(need, list.capacity + list.capacity / 4);
  auto* grown = static_cast<uint32_t*>(alloc_or_exit(capacity * sizeof(uint32_t)));
  if (kept > 0) memcpy(grown, list.halves, kept * sizeof(uint32_t));
  free(list.halves);
  list.halves = grown;
  list.capacity = capacity;
}

// Entries for the primes of bits odd numbers from first (at least 3): a tenth
// above numbers / ln of the first, at most one a number; a list that needs
// more grows.
[[maybe_unused]] size_t list_room(uint64_t bits, uint64_t first) {
  const double primes = 2.0 * static_cast<double>(bits) / std::log(static_cast<double>(first));
  return static_cast<size_t>(std::min<double>(static_cast<double>(bits), 1.1 * primes + 64));
}

// An empty list for chunks chunks, with room for the primes of bits odd
// numbers from first.
[[maybe_unused]] void list_init(run_list& list, uint64_t bits, uint64_t first, uint32_t chunks) {
  list.chunk_start = static_cast<uint32_t*>(alloc_or_exit((size_t{chunks} + 1) * sizeof(uint32_t)));
  grow_list(list, list_room(bits, first), 0);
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
    if (b.bitmap) memset(b.bitmap + words, 0, (size_t{used} * s->chunk_words - words) * sizeof(uint32_t));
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

// Whether the odd number x (3 <= x < 46349^2) is prime, by the primes of the
// table's first build.
bool odd_is_prime(uint64_t x) {
  const uint32_t* q = g_small_primes.entries;
  for (uint32_t k = 0; k < g_small_primes.count && uint64_t{q[k]} * q[k] <= x; ++k)
    if (x % q[k] == 0) return x == q[k];
  return true;
}

// The sieving primes of a cursor over a range ending at end with limit
// qmax: from the table where it reaches the limit, otherwise by trial
// division (limit below 2^31, so both primes lie within the first build's
// reach) with the count estimated by x / (ln x - 1.1).
sieving_primes describe_sieving_primes(uint64_t end, uint32_t qmax) {
  sieving_primes p;
  p.limit = range_sieve_limit(end, qmax);
  const small_prime_table& t = g_small_primes;
  if (t.limit > p.limit) {
    const uint32_t* top = std::upper_bound(t.entries, t.entries + t.count, p.limit);
    p.count = static_cast<uint64_t>(top - t.entries);
    p.largest = p.count > 0 ? top[-1] : 0;
    p.next = top < t.entries + t.count ? *top : uint64_t{t.limit} | 1;
    return p;
  }
  p.largest = p.limit | 1;
  if (p.largest > p.limit) p.largest -= 2;
  while (!odd_is_prime(p.largest)) p.largest -= 2;
  p.next = p.largest + 2;
  while (!odd_is_prime(p.next)) p.next += 2;
  const double x = p.limit;
  p.count = static_cast<uint64_t>(x / (std::log(x) - 1.1));
  return p;
}

// Whether libprimesieve gives the cursor's bits here: every odd composite
// below the range's end has a prime factor among the sieving primes, i.e. the
// square of the next prime after them is at least the end (then the set bits
// are the primes), and the build has it.
bool engine_gives_the_bits(const sieving_primes& p, uint64_t end) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  return p.next * p.next >= end && end >= sieve_tunables::engine_min_end;
#else
  (void)p;
  (void)end;
  return false;
#endif
}

#ifdef KORVANE_HAVE_PRIMESIEVE
// The chunk starts of a list of n primes (chunk_bits odd numbers a chunk,
// chunks of them, those past its last prime empty), found in the list.
void set_chunk_starts(run_list& list, size_t n, uint32_t chunk_bits, uint32_t chunks) {
  const uint32_t* h = list.halves;
  list.chunk_start[0] = 0;
  for (uint32_t c = 1; c < chunks; ++c)
    list.chunk_start[c] = static_cast<uint32_t>(std::lower_bound(h, h + n, uint64_t{c} * chunk_bits) - h);
  list.chunk_start[chunks] = static_cast<uint32_t>(n);
}

// The iterator's next buffer of primes; a failed iterator (out of memory)
// would leave blocks without their primes: that must end the run, never
// pass as blocks without primes.
void next_engine_buffer(primesieve_iterator* it, uint64_t from) {
  primesieve_generate_next_primes(it);
  if (it->is_error || it->size == 0) {
    fprintf(stderr, "%sprimesieve: cannot generate the primes from %llu\n", message_prefix(),
            static_cast<unsigned long long>(from));
    program_exit(alloc_fail_status);
  }
}

// Serial mode with the engine: the primes of the next block into the list of
// block buffer k, as the cursor's bits would give them, a buffer of the
// iterator at a time (s->pending indexes its first prime not yet taken, of
// s->buffered).
// Returns the words the block's bitmap would have (0 at the end) and the
// block's base in *base.
uint32_t serial_engine_next(prime_source* s, uint32_t k, uint64_t* base) {
  range_sieve* c = s->sieve;
  if (c->position >= c->end) return 0;
  const uint64_t first = c->position, stop = std::min(c->end, first + 2 * uint64_t{s->block_bits});
  primesieve_iterator* it = &s->iterator;
  run_list& list = s->blocks[k].list;
  size_t n = 0;
  for (;;) {
    if (s->pending == s->buffered) {
      next_engine_buffer(it, first);
      s->pending = 0;
      s->buffered = it->size;
    }
    const uint64_t* primes = it->primes;
    const size_t from = s->pending;
    size_t to = s->buffered;
    const bool last = primes[to - 1] >= stop;
    if (last) to = static_cast<size_t>(std::lower_bound(primes + from, primes + to, stop) - primes);
    grow_list(list, n + (to - from), n);
    uint32_t* out = list.halves + n;
    for (size_t j = from; j < to; ++j) out[j - from] = static_cast<uint32_t>((primes[j] - first) >> 1);
    n += to - from;
    s->pending = to;
    if (last) break;
  }
  set_chunk_starts(list, n, s->chunk_bits, s->chunks_per_block);
  c->position = stop;
  *base = first;
  return static_cast<uint32_t>(((stop - first) / 2 + 31) / 32);
}
#endif

// The next block of the serial source into block buffer k, from the cursor
// or the engine.
uint32_t serial_next(prime_source* s, uint32_t k, uint64_t* base) {
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (s->serial_engine) return serial_engine_next(s, k, base);
#endif
  return range_sieve_next(s->sieve, s->blocks[k].bitmap, s->block_words, base);
}


} // namespace

#ifndef KORVANE_BOINC

namespace {

std::atomic<uint32_t> forced_lanes{0};
std::atomic<uint32_t> forced_engine{0};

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

// Bytes of a run's list: its room, 4 bytes an entry, and its chunk starts.
uint64_t list_bytes(uint64_t run_bits, uint64_t first, uint64_t chunks) {
  return 4 * (list_room(run_bits, first) + chunks + 1);
}

// Lanes for this source within the memory budget of the cursors, bitmaps and
// lists, and no more than the range has runs; 1 means serial mode. Lane j
// sieves runs j, j + L, ... of run_blocks blocks each.
uint32_t lane_count_for(prime_source* s, uint64_t first) {
  const uint64_t end = s->sieve->end;
  const sieving_primes& p = s->sieving;
  uint64_t lanes = lanes_wanted(p, first, end);
  if (lanes < 2) return 1;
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
  slot.used = s->sieve->end > base + 2 * uint64_t{s->block_bits} ? s->chunks_per_block
                                                                   : (words - 1) / s->chunk_words + 1;
  slot.released = s->chunks_per_block - slot.used;
  slot.ready = true;
}


// The primes of a run's bitmap of words words (from the cursor) into its list,
// chunk by chunk; chunks past the words are empty. A word has at most 32
// primes, so with room for 32 more the first four places are written whatever
// it holds (the entries past its primes are overwritten later or never read)
// and the rest in fours: no branch per prime.
void bitmap_to_list(const uint32_t* bitmap, uint32_t words, uint32_t chunk_words, uint32_t chunks, run_list& list) {
  size_t n = 0;
  for (uint32_t c = 0; c < chunks; ++c) {
    list.chunk_start[c] = static_cast<uint32_t>(n);
    const uint32_t from = std::min(words, c * chunk_words), to = std::min(words, from + chunk_words);
    for (uint32_t i = from; i < to; ++i) {
      uint32_t bits = bitmap[i];
      if (!bits) continue;
      grow_list(list, n + 32, n);
      const uint32_t count = static_cast<uint32_t>(std::popcount(bits));
      uint32_t* o = list.halves + n;
      const uint32_t place = 32 * i;
      for (uint32_t j = 0;;) {
        o[j] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 1] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 2] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 3] = place + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        j += 4;
        if (j >= count) break;
      }
      n += count;
    }
  }
  list.chunk_start[chunks] = static_cast<uint32_t>(n);
}

#ifdef KORVANE_HAVE_PRIMESIEVE
// The primes base .. stop - 2 (base and stop odd) from the iterator into the
// run's list, a buffer of the iterator at a time, then the chunk starts
// (chunk_bits odd numbers each, chunks of them; those past stop are empty)
// found in the list. Returns the words the run's bitmap would have.
uint32_t engine_fill(primesieve_iterator* it, run_list& list, uint64_t base, uint64_t stop, uint32_t chunk_bits,
                     uint32_t chunks) {
  primesieve_jump_to(it, base, stop);
  size_t n = 0;
  for (bool more = true; more;) {
    next_engine_buffer(it, base);
    const uint64_t* primes = it->primes;
    size_t m = it->size;
    if (primes[m - 1] >= stop) {
      m = static_cast<size_t>(std::lower_bound(primes, primes + m, stop) - primes);
      more = false;
    }
    grow_list(list, n + m, n);
    uint32_t* out = list.halves + n;
    for (size_t j = 0; j < m; ++j) out[j] = static_cast<uint32_t>((primes[j] - base) >> 1);
    n += m;
  }
  set_chunk_starts(list, n, chunk_bits, chunks);
  const uint64_t bits = (stop - base) / 2;
  return static_cast<uint32_t>((bits + 31) / 32);
}
#endif

// Lane j sieves runs j, j + L, ...: run r is one stretch of run_blocks
// blocks into run buffer r % 2L, once all its slots are free, then published
// block by block.
void lane_main(lane_state* lane) {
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
  uint32_t started = 0;
  for (; started < planned; ++started) {
    lane_state& l = s->lanes[started];
    l.source = s;
    l.index = started;
    // With the engine the lanes need no cursor (lane 0's stays unused) and
    // no bitmap.
    l.cursor = started == 0 ? s->sieve
               : s->engine  ? nullptr
                            : range_sieve_create(first + uint64_t{started} * s->run_blocks * block_span,
                                                 s->sieve->end, qmax);
    if (l.cursor) l.cursor->whole_stretches = true;
    if (!s->engine) l.bitmap = static_cast<uint32_t*>(alloc_or_exit(run_words * sizeof(uint32_t)));
    try {
      l.thread = std::thread(lane_main, &l);
    } catch (const std::system_error& e) {
      free_lane(l, started);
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
      for (uint32_t j = kept; j < started; ++j) s->lanes[j].cv.notify_all();
      for (uint32_t j = kept; j < started; ++j) {
        s->lanes[j].thread.join();
        free_lane(s->lanes[j], j);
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

} // namespace

#endif

#ifndef KORVANE_BOINC

namespace {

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
  for (uint32_t k = 0; k < run_count; ++k) {
    free(s->runs[k].halves);
    free(s->runs[k].chunk_start);
  }
  free(s->runs);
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
  // Blocks and lanes filled from libprimesieve need no sieving prime of the
  // table, so the table (near 2^62 about 1e8 primes, 400 MB and two seconds)
  // is extended only for a cursor that sieves.
  small_primes_init(3);
  const sieving_primes sieving = describe_sieving_primes(pmax | 1, qmax);
  // Test hook: KV_TEST_RANGE_SIEVE=1 keeps the range sieve everywhere, for
  // end-to-end tests whose runs must last while a signal or a periodic
  // checkpoint meets them (the engine finishes their ranges too soon).
  const char* range_only = getenv("KV_TEST_RANGE_SIEVE");
  const bool allowed = !(range_only && strcmp(range_only, "1") == 0);
#ifndef KORVANE_BOINC
  s->sieving = sieving;
  const uint64_t first = (start < 2 ? 2 : start) | 1;
  const bool engine = allowed && use_engine(sieving, pmax | 1);
  s->engine = engine && lanes_wanted(sieving, first, pmax | 1) >= 2;
#else
  const bool engine = allowed && engine_gives_the_bits(sieving, pmax | 1);
#endif
  if (!engine) small_primes_init(range_sieve_limit(pmax, qmax));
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
  s->engine = false;
#endif
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (engine) {
    s->serial_engine = true;
    primesieve_init(&s->iterator);
    primesieve_jump_to(&s->iterator, s->sieve->position, s->sieve->end);
    s->pending = s->buffered = 0; // no buffer yet: the first block asks for one
  }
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
  uint32_t words = serial_next(s, k, &base);
  s->blocks[k].base = base;
  state.lock();
  finish_block(s, k, words);
  s->sieve_lock.unlock();
  wake_waiters(s);
}

} // namespace

uint64_t prime_source_next_chunk(prime_source* s, prime_chunk* chunk) {
  if (s->lane_count != 0) return lane_next_chunk(s, chunk);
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
uint64_t prime_source_next_chunk(prime_source* s, prime_chunk* chunk) {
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
  for (uint32_t k = 0; k < s->block_count; ++k) {
    free(s->blocks[k].bitmap);
    free(s->blocks[k].list.halves);
    free(s->blocks[k].list.chunk_start);
  }
#ifdef KORVANE_HAVE_PRIMESIEVE
  if (s->serial_engine) primesieve_free_iterator(&s->iterator);
#endif
  range_sieve_destroy(s->sieve);
  s->~prime_source();
  free(s);
}
