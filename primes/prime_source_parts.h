// What the parts of the prime source share, inside primes/ only: the source's
// record, its block buffers and lane slots, the lists of primes, and the
// functions each part offers the others (prime_source.cpp: the contract and
// the hand-out; serial_source.cpp: the ring of block buffers; source_lanes.cpp:
// the lanes; engine_fill.cpp: libprimesieve; chunk_lists.cpp: the lists).
// Invariant: every number below next_base has been handed out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "primes/prime_source.h"
#include "primes/range_sieve.h"

#ifndef KORVANE_BOINC
#include <climits>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>
#endif
#ifdef KORVANE_HAVE_PRIMESIEVE
#include <primesieve.h>
#endif

namespace prime_source_detail {

constexpr uint32_t max_blocks = 4;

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

} // namespace prime_source_detail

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
  prime_source_detail::block_buffer blocks[prime_source_detail::max_blocks];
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
  prime_source_detail::sieving_primes sieving;
  prime_source_detail::run_list* runs = nullptr; // slot_count / run_blocks of them
  uint64_t first = 0;        // base of block 0
  uint64_t current = 0;      // block number of the next chunk
  bool stopping = false;     // destroy: lanes leave
  prime_source_detail::lane_state* lanes = nullptr;
  prime_source_detail::lane_slot* slots = nullptr;
  uint32_t* skip_mod = nullptr; // (L - 1) * block_bits mod each table prime up to it
  uint32_t skip_count = 0;
  std::condition_variable chunk_cv;
#endif
};

namespace prime_source_detail {

// prime_source.cpp
// Whether the block at base reaches the end of the range.
bool block_reaches_end(const prime_source* s, uint64_t base);
// The chunks of the block at base, of words words sieved, that hold part of
// the range: all of them but in the block that reaches its end.
uint32_t chunks_in_range(const prime_source* s, uint64_t base, uint32_t words);

// chunk_lists.cpp
// Room for at least need entries in the list, keeping those below kept.
void grow_list(run_list& list, size_t need, size_t kept);
// Entries for the primes of bits odd numbers from first (at least 3).
size_t list_room(uint64_t bits, uint64_t first);
// An empty list for chunks chunks, with room for the primes of bits odd
// numbers from first.
void list_init(run_list& list, uint64_t bits, uint64_t first, uint32_t chunks);
// Frees the list's entries and chunk starts.
void list_free(run_list& list);
// Bytes of a run's list: its room, 4 bytes an entry, and its chunk starts.
uint64_t list_bytes(uint64_t run_bits, uint64_t first, uint64_t chunks);
// The chunk starts of a list of n primes (chunk_bits odd numbers a chunk,
// chunks of them, those past its last prime empty), found in the list.
void set_chunk_starts(run_list& list, size_t n, uint32_t chunk_bits, uint32_t chunks);
// The primes of a run's bitmap of words words into its list, chunk by chunk;
// chunks past the words are empty.
void bitmap_to_list(const uint32_t* bitmap, uint32_t words, uint32_t chunk_words, uint32_t chunks, run_list& list);

// engine_fill.cpp
// Whether libprimesieve gives the cursor's bits over a range ending at end.
bool engine_gives_the_bits(const sieving_primes& p, uint64_t end);
#ifdef KORVANE_HAVE_PRIMESIEVE
// Serial mode with the engine: the primes of the next block into the list of
// block buffer k; the words its bitmap would have (0 at the end), its base
// in *base.
uint32_t serial_engine_next(prime_source* s, uint32_t k, uint64_t* base);
// The primes base .. stop - 2 from the iterator into a run's list; the words
// the run's bitmap would have.
uint32_t engine_fill(primesieve_iterator* it, run_list& list, uint64_t base, uint64_t stop, uint32_t chunk_bits,
                     uint32_t chunks);
#endif

// serial_source.cpp
// The ring of block buffers, as bitmaps or (engine) as lists.
void serial_start(prime_source* s, bool engine);
uint64_t serial_next_chunk(prime_source* s, prime_chunk* chunk);
void serial_release_chunk(prime_source* s, uint64_t base);
void serial_free(prime_source* s);

#ifndef KORVANE_BOINC
// source_lanes.cpp
// Whether the lanes fill their runs from libprimesieve.
bool use_engine(const sieving_primes& p, uint64_t end);
// Lanes wanted before memory and the range's length are counted.
uint32_t lanes_wanted(const sieving_primes& p, uint64_t first, uint64_t end);
// Lane mode if it applies and at least two lane threads start.
bool start_lanes(prime_source* s, uint32_t qmax);
uint64_t lane_next_chunk(prime_source* s, prime_chunk* chunk);
void lane_release_chunk(prime_source* s, uint64_t base);
void stop_lanes(prime_source* s);
#endif

} // namespace prime_source_detail
