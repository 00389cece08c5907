// The worker body and both sides of the checkpoint rendezvous. Bit b of word w
// of a chunk with base B stands for the odd number B + 2*(32*w + b); every set
// bit becomes a prime in the worker's batch and in its count and sum. A chunk
// that comes as a list of its primes is copied into the batch instead.
// Rendezvous invariant: when the main thread reads the position, every worker
// it waited for is parked or ended, with its chunk released and its batch
// drained, so every prime below the position has been fully processed.
#include "driver/worker.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "driver/checkpoint.h"
#include "base/platform.h"
#include "driver/run_state.h"
#include "base/memory_limits.h"
#include "base/util.h"
#include "primes/prime_source.h"
#include "search/search_hooks.h"

#ifdef KORVANE_BOINC
#include "boinc/boinc_glue.h"
#endif

// Workers that ended at once because the search layer gave them nothing to
// do. Each of them signals arrive_sem exactly once, after counting itself
// here; idle_accounted (main thread only) is how many of those signals the
// rendezvous has already consumed, so later rendezvous neither wait for them
// nor release resume_sem for them.
#ifndef KORVANE_BOINC
static std::atomic<int> idle_workers{0};
static int idle_accounted = 0;
#endif

// Workers whose search layer could not start them (in both builds).
static std::atomic<int> unable_workers{0};

int workers_unable_to_work() { return unable_workers.load(); }

// A batch array of len entries at a 16-byte aligned address inside *block.
static uint64_t* aligned_batch(uint32_t len, void** block) {
  *block = alloc_or_exit(static_cast<size_t>(len) * 8 + 16);
  uintptr_t at = (reinterpret_cast<uintptr_t>(*block) + 15) & ~static_cast<uintptr_t>(15);
  return reinterpret_cast<uint64_t*>(at);
}

struct worker_batch {
  int index;
  uint32_t len;
  uint64_t* primes; // filled from 0; filled < len between batches
  uint64_t* spare;  // the search layer's previous-batch buffer
  uint32_t filled;
  uint64_t count, sum;
};

// Every set bit of one chunk into the batch; a full batch goes to the search
// layer at once. Returns whether a full batch went out. A word has at most 32
// set bits, so while the batch has room for 32 more the word needs no test
// for a full batch; only the word in which the batch may fill takes the slow
// loop, which sends the batch at the same prime as a test per prime would.
[[gnu::always_inline]] static inline bool scan_chunk_body(worker_batch& w, uint64_t base, const uint32_t* words,
                                                         uint32_t chunk_words) {
  uint64_t batches = 0;
  uint64_t sum = w.sum;
  uint32_t filled = w.filled;
  uint64_t* out = w.primes; // the search layer may swap the two buffers
  for (uint32_t i = 0; i < chunk_words; ++i) {
    uint32_t bits = words[i];
    const uint64_t word_base = base + 64 * static_cast<uint64_t>(i);
    if (filled + 32 <= w.len) {
      // Without a branch per prime: the first four places are written
      // whatever the word holds (entries past its primes are overwritten
      // later or never read), the count moves on by the popcount, and the
      // sum is the count times the word's base plus twice the sum of the
      // set bits' places, bit by bit of the place. Words with more than
      // four primes (about one in twelve at 2^40) take the rest in fours.
      // Measured with kv-bench-null at 2^40, one worker: 2.7x over a loop
      // per prime (2e10 numbers in 2.2 s instead of 6.1 s).
      const uint32_t n = static_cast<uint32_t>(std::popcount(bits));
      uint64_t* o = out + filled;
      for (uint32_t j = 0;;) {
        o[j] = word_base + 2 * static_cast<uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 1] = word_base + 2 * static_cast<uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 2] = word_base + 2 * static_cast<uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        o[j + 3] = word_base + 2 * static_cast<uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        j += 4;
        if (j >= n) break;
      }
      const uint32_t all = words[i];
      const uint64_t places = static_cast<uint64_t>(std::popcount(all & 0xAAAAAAAAu)) +
                              2 * static_cast<uint64_t>(std::popcount(all & 0xCCCCCCCCu)) +
                              4 * static_cast<uint64_t>(std::popcount(all & 0xF0F0F0F0u)) +
                              8 * static_cast<uint64_t>(std::popcount(all & 0xFF00FF00u)) +
                              16 * static_cast<uint64_t>(std::popcount(all & 0xFFFF0000u));
      sum += n * word_base + 2 * places;
      filled += n;
      continue;
    }
    while (bits) {
      const uint64_t p = word_base + 2 * static_cast<uint64_t>(std::countr_zero(bits));
      bits &= bits - 1;
      sum += p;
      out[filled++] = p;
      if (filled == w.len) {
        search_worker_batch(w.index, &w.primes, &w.spare, w.len);
        out = w.primes;
        filled = 0;
        ++batches;
      }
    }
  }
  // Every prime that went into the batch: the full batches sent, and what
  // the batch holds now against what it held before.
  w.count += batches * w.len + filled - w.filled;
  w.sum = sum;
  w.filled = filled;
  return batches > 0;
}

// The primes of a chunk's list into the batch, as many at a time as the batch
// has room for; a full batch goes to the search layer at once. The loop has
// no branch per prime, so the compiler widens it to the CPU's vectors.
// Returns whether a full batch went out.
[[gnu::always_inline]] static inline bool copy_list_body(worker_batch& w, uint64_t origin, const uint32_t* halves,
                                                        uint32_t count) {
  bool sent = false;
  uint64_t sum = 0;
  w.count += count;
  while (count > 0) {
    const uint32_t n = std::min(count, w.len - w.filled);
    uint64_t* const out = w.primes + w.filled;
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t p = origin + 2 * static_cast<uint64_t>(halves[j]);
      out[j] = p;
      sum += p;
    }
    w.filled += n;
    halves += n;
    count -= n;
    if (w.filled == w.len) {
      search_worker_batch(w.index, &w.primes, &w.spare, w.len);
      w.filled = 0;
      sent = true;
    }
  }
  w.sum += sum;
  return sent;
}

// Either form of a chunk.
[[gnu::always_inline]] static inline bool take_chunk_body(worker_batch& w, uint64_t base, const prime_chunk& c,
                                                         uint32_t chunk_words) {
  if (c.words) return scan_chunk_body(w, base, c.words, chunk_words);
  return copy_list_body(w, c.origin, c.halves, c.count);
}

// The same compiled for CPUs with POPCNT and BMI1 (one instruction each for
// the popcounts and the trailing zero counts) and for CPUs with AVX2 (the
// list copied four primes at a time), chosen at run time.
#if defined(__x86_64__)
[[gnu::target("popcnt,bmi")]] static bool take_chunk_popcnt(worker_batch& w, uint64_t base, const prime_chunk& c,
                                                            uint32_t chunk_words) {
  return take_chunk_body(w, base, c, chunk_words);
}

[[gnu::target("avx2,popcnt,bmi")]] static bool take_chunk_avx2(worker_batch& w, uint64_t base, const prime_chunk& c,
                                                               uint32_t chunk_words) {
  return take_chunk_body(w, base, c, chunk_words);
}
#endif

static bool take_chunk_baseline(worker_batch& w, uint64_t base, const prime_chunk& c, uint32_t chunk_words) {
  return take_chunk_body(w, base, c, chunk_words);
}

using take_fn = bool (*)(worker_batch&, uint64_t, const prime_chunk&, uint32_t);

static take_fn chosen_take() {
#if defined(__x86_64__)
  __builtin_cpu_init(); // may run before the library's own initialisation
  if (__builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi")) {
    if (__builtin_cpu_supports("avx2")) return take_chunk_avx2;
    return take_chunk_popcnt;
  }
#endif
  return take_chunk_baseline;
}

static const take_fn take_chunk = chosen_take();

// Completes everything the search layer holds for this worker and publishes
// the totals, which now cover only fully processed primes.
static void drain_and_publish(worker_batch& w) {
  search_worker_drain(w.index, &w.primes, &w.spare, w.filled, w.len);
  w.filled = 0;
  g_state.stats[w.index].count = w.count;
  g_state.stats[w.index].sum = w.sum;
}

#ifndef KORVANE_BOINC
// Worker side: drained and published, then parked until the checkpoint is
// written. The main thread clears the request before it releases us.
static void rendezvous_arrive(worker_batch& w) {
  drain_and_publish(w);
  sem_release(g_state.arrive_sem, 1);
  sem_wait(g_state.resume_sem);
}

void checkpoint_rendezvous(uint64_t now) {
  g_state.checkpoint_requested = 1;
  // One signal from every worker not already known to be idle: a parked
  // worker, a worker that has just ended, or an idle worker's only signal.
  int waiting = g_config.nthreads - idle_accounted;
  for (int i = 0; i < waiting; ++i) sem_wait(g_state.arrive_sem);
  // Every idle worker counted so far signalled before counting itself was
  // visible, and each of them gave its signal to this or an earlier round.
  idle_accounted = idle_workers.load();
  uint64_t p = prime_source_position(g_state.source);
  // Every chunk handed out (p >= pmax) while the last ones were still being
  // processed: a checkpoint there would say the range is done, and a
  // checkpoint at or past pmax is refused on reading, so a run
  // killed before its end would start again from pmin. The previous
  // checkpoint stays in place instead; the final one follows at the end.
  if (p < g_config.pmax) {
    write_checkpoint(p);
    g_state.last_checkpoint_p = p;
  }
  g_state.last_checkpoint_time = now;
  g_state.checkpoint_requested = 0;
  sem_release(g_state.resume_sem, static_cast<uint32_t>(g_config.nthreads - idle_accounted));
}
#else
// Client-timed checkpoint after a chunk that sent a full batch: the fraction
// done moves only with processed batches. Once every chunk is handed out
// (p >= pmax) no checkpoint is taken, as at the rendezvous: the reader
// refuses such a position, and a work unit stopped before its end would start
// again from pmin. The client is not asked then, since a yes opens a critical
// section that only a completed checkpoint closes; the final checkpoint
// follows at the end of the run.
static void offer_boinc_checkpoint(worker_batch& w) {
  uint64_t p = prime_source_position_unlocked(g_state.source);
  report_fraction_done(p);
  if (p >= g_config.pmax || !boinc_checkpoint_due()) return;
  drain_and_publish(w);
  write_checkpoint(p);
  g_state.last_checkpoint_p = p;
  boinc_checkpoint_done();
}
#endif

// A worker with nothing to do: no hooks, no flag; its one signal keeps the
// count of a rendezvous that started before it ended right.
static int worker_idle(int index) {
  unable_workers.fetch_add(1);
#ifndef KORVANE_BOINC
  thread_exclude_from_wait_any(index);
  idle_workers.fetch_add(1);
  sem_release(g_state.arrive_sem, 1);
#else
  (void)index;
#endif
  return 0;
}

// Takes chunks until the range is exhausted or a stop is requested; returns
// the base of the last chunk taken (0 if none).
static uint64_t worker_loop(worker_batch& w, uint32_t chunk_words) {
  uint64_t base = 0;
  while (!g_state.stop_requested) {
    prime_chunk chunk;
    base = prime_source_next_chunk(g_state.source, &chunk);
    if (base >= g_config.pmax) break; // exhausted: such a base is not released
    bool sent = take_chunk(w, base, chunk, chunk_words);
    prime_source_release_chunk(g_state.source, base);
#ifdef KORVANE_BOINC
    if (sent) offer_boinc_checkpoint(w);
#else
    (void)sent;
    if (g_state.checkpoint_requested) rendezvous_arrive(w);
#endif
  }
  return base;
}

int worker_thread(int index) {
  memory_scope scope("a worker (batches and confirmation)");
  if constexpr (!boinc_build) set_thread_priority(g_config.priority);
  fprintf(stderr, "%sThread %d starting\n", message_prefix(), index);
  uint32_t chunk_words = prime_source_chunk_words(g_state.source);
  uint32_t len = search_worker_begin(index);
  if (len == 0) return worker_idle(index);
  void* primes_block;
  void* spare_block;
  worker_batch w{index, len, aligned_batch(len, &primes_block), aligned_batch(len, &spare_block),
                 0, 0, 0};
  uint64_t base = worker_loop(w, chunk_words);
  // BOINC build: the end of the run, from the final drain to the finish
  // call, is one critical section that the client cannot cut (it is never
  // left: the process ends inside it). A quit between the final checkpoint,
  // the move of the factors file and the finish would leave a work unit
  // that starts again from an older state.
  critical_section_begin();
  drain_and_publish(w);
  search_worker_end(index);
  fprintf(stderr, base < g_config.pmax ? "\n%sThread %d interrupted" : "\n%sThread %d completed",
          message_prefix(), index);
  g_state.worker_finished = 1;
  if constexpr (!boinc_build) sem_release(g_state.arrive_sem, 1);
  free(primes_block);
  free(spare_block);
  return 0;
}
