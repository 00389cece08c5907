// A pass-through search layer for kv-driver-harness: the hooks accept
// primes without any GPU work and check what the driver promises (full
// batches, partial batches below the length, every worker's primes odd,
// strictly increasing and inside the run's range, nothing undrained at a
// checkpoint). A broken promise prints "fake_search: ..." and aborts.
// Knobs through search keys: -m batch length, -d workers that get work,
// -b microseconds of pretended work per batch, -s microseconds of pretended
// work when worker 1 ends (so that it finishes after the others).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/number_parse.h"
#include "driver/run_state.h"
#include "search/search_hooks.h"

namespace {

uint32_t batch_length = 1024;
uint32_t working_workers = max_workers;
uint32_t batch_delay_us = 0;
uint32_t end_delay_us = 0;

// What each worker has handed over; written by the worker, read by the main
// thread only while the workers are parked or after they have ended.
struct fake_worker {
  bool begun = false, ended = false;
  bool pending = false; // primes received since the last drain
  uint64_t last = 0;    // the worker's last prime (they only increase)
  uint64_t count = 0, sum = 0;
};
fake_worker workers[max_workers];
uint64_t base_count = 0, base_sum = 0; // from the checkpoint line

[[noreturn]] void broken(const char* what, int worker, uint64_t value) {
  fprintf(stderr, "fake_search: %s (worker %d, value %" PRIu64 ")\n", what, worker, value);
  abort();
}

fake_worker& worker_of(int worker) {
  if (worker < 0 || worker >= max_workers) broken("worker index out of range", worker, 0);
  fake_worker& w = workers[worker];
  if (!w.begun || w.ended) broken("hook outside begin..end", worker, 0);
  return w;
}

void take_primes(int worker, fake_worker& w, const uint64_t* primes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t p = primes[i];
    if (!(p & 1) || p < g_config.p_start || p >= g_config.pmax) broken("prime outside the range", worker, p);
    if (p <= w.last) broken("primes not increasing", worker, p);
    w.last = p;
    w.count += 1;
    w.sum += p;
  }
}

// As the real search layer, the batch just taken becomes the previous one
// and the driver gets the other buffer back; it is zeroed (never a prime of
// the range), so a driver that kept writing to the old buffer, or counted on
// what the buffer held, hands over zeros.
void swap_and_poison(uint64_t** batch, uint64_t** previous, uint32_t length) {
  uint64_t* const sent = *batch;
  *batch = *previous;
  *previous = sent;
  memset(*batch, 0, sizeof(uint64_t) * length);
}

void pretend_work(uint32_t us) {
  if (us == 0) return;
  timespec left = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace

int32_t search_option(int code, const char* text, const char*) {
  switch (code) {
  case 'm': return parse_u32_arg(text, 1, 1u << 24, &batch_length);
  case 'd': return parse_u32_arg(text, 0, max_workers, &working_workers);
  case 'b': return parse_u32_arg(text, 0, 10000000, &batch_delay_us);
  case 's': return parse_u32_arg(text, 0, 100000000, &end_delay_us);
  default: return 0;
  }
}

void search_help() {
  printf("fake search: -m batch length, -d workers with work, -b microseconds per batch,\n"
         "             -s microseconds when worker 1 ends\n");
}

void search_setup() {}

uint32_t search_worker_begin(int worker) {
  if (worker < 0 || worker >= max_workers) broken("worker index out of range", worker, 0);
  if (static_cast<uint32_t>(worker) >= working_workers) return 0;
  workers[worker].begun = true;
  return batch_length;
}

void search_worker_batch(int worker, uint64_t** batch, uint64_t** previous, uint32_t count) {
  fake_worker& w = worker_of(worker);
  if (count != batch_length) broken("batch of the wrong length", worker, count);
  for (const uint64_t* b : {*batch, *previous})
    if (reinterpret_cast<uintptr_t>(b) % 16 != 0) broken("batch not 16-byte aligned", worker, 0);
  if (*batch == *previous) broken("one buffer for batch and previous", worker, 0);
  take_primes(worker, w, *batch, count);
  swap_and_poison(batch, previous, count);
  w.pending = true;
  pretend_work(batch_delay_us);
}

void search_worker_drain(int worker, uint64_t** batch, uint64_t** previous, uint32_t filled,
                         uint32_t length) {
  fake_worker& w = worker_of(worker);
  if (length != batch_length) broken("drain with the wrong length", worker, length);
  if (filled >= length) broken("drain of a full batch", worker, filled);
  take_primes(worker, w, *batch, filled);
  if (filled > 0) swap_and_poison(batch, previous, length);
  w.pending = false;
}

void search_worker_end(int worker) {
  fake_worker& w = worker_of(worker);
  if (w.pending) broken("end without drain", worker, 0);
  if (worker == 1) pretend_work(end_delay_us);
  w.ended = true;
}

// The checkpoint's totals count only if the driver accepted the checkpoint
// too (it may still reject it on its checksum after reading our line).
static void fake_totals(uint64_t* count, uint64_t* sum) {
  bool resumed = g_config.base_count != 0 || g_config.base_sum != 0;
  *count = resumed ? base_count : 0;
  *sum = resumed ? base_sum : 0;
  for (const fake_worker& w : workers) {
    *count += w.count;
    *sum += w.sum;
  }
}

void search_checkpoint_write(FILE* checkpoint) {
  for (int i = 0; i < max_workers; ++i)
    if (workers[i].pending && !workers[i].ended) broken("checkpoint with undrained primes", i, 0);
  uint64_t count, sum;
  fake_totals(&count, &sum);
  fprintf(checkpoint, "fake_search count=%" PRIu64 ",sum=0x%016" PRIx64 "\n", count, sum);
  fprintf(stderr, "fake_search: checkpoint written\n");
}

int search_checkpoint_read(FILE* checkpoint, bool resume) {
  if (!resume) return 0;
  uint64_t count = 0, sum = 0;
  if (fscanf(checkpoint, " fake_search count=%" SCNu64 ",sum=0x%" SCNx64, &count, &sum) != 2)
    return 0;
  base_count = count;
  base_sum = sum;
  return 1;
}

// The search layer's own totals of what it received, for the tests to compare
// with the driver's count/sum line.
void search_finish(uint64_t) {
  uint64_t count, sum;
  fake_totals(&count, &sum);
  printf("fake_search count=%" PRIu64 ",sum=0x%016" PRIx64 "\n", count, sum);
}

// The driver's factor rate and remaining-terms hooks: the fake finds no factors.
uint64_t search_factor_count() { return 0; }
int search_sieved_to(uint64_t) { return 0; }
