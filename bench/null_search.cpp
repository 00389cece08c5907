// kv-bench-null: the real driver and prime generator with a search layer that
// does no search. Every prime still goes through the driver's worker loop
// (chunk, bit scan, batch, count and sum) and each full batch is read once
// here (summed), so a run measures what it costs to supply the primes of a
// range to the search layer, without kernels or confirmation.
//
// The batch length is what the host backend's device reports (2048 threads
// per multiprocessor, one multiprocessor per CPU of the affinity mask), so
// the batches are as large as in korvane-cuda on the host device; -m N sets
// it instead. Every other option of the search layer is accepted and ignored,
// so the command line of a korvane-cuda run can be reused unchanged.
#include <sched.h>

#include <cinttypes>
#include <cstdio>

#include "base/number_parse.h"
#include "driver/run_state.h"
#include "search/search_hooks.h"

namespace {

uint32_t batch_length = 0;
uint64_t sums[max_workers];

uint32_t host_like_batch_length() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cpus < 1) cpus = 1;
  return 2048u * static_cast<uint32_t>(cpus);
}

void take(int worker, const uint64_t* primes, uint32_t n) {
  uint64_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += primes[i];
  sums[worker] += s;
}

} // namespace

int32_t search_option(int code, const char* text, const char*) {
  if (code == 'm') return parse_u32_arg(text, 1, 1u << 24, &batch_length);
  return 0;
}

void search_help() { printf("null search: -m batch length (default 2048 per CPU)\n"); }

void search_setup() {
  if (batch_length == 0) batch_length = host_like_batch_length();
  printf("null search: batch length %u\n", batch_length);
}

uint32_t search_worker_begin(int) { return batch_length; }

// The two buffers are swapped after each batch, as the real search layer
// does, so the driver fills them in turn.
void search_worker_batch(int worker, uint64_t** batch, uint64_t** previous, uint32_t count) {
  take(worker, *batch, count);
  uint64_t* const sent = *batch;
  *batch = *previous;
  *previous = sent;
}

void search_worker_drain(int worker, uint64_t** batch, uint64_t**, uint32_t filled, uint32_t) {
  take(worker, *batch, filled);
}

void search_worker_end(int) {}

void search_checkpoint_write(FILE* checkpoint) { fprintf(checkpoint, "null search\n"); }

int search_checkpoint_read(FILE*, bool) { return 0; }

void search_finish(uint64_t) {
  uint64_t s = 0;
  for (uint64_t v : sums) s += v;
  printf("null search: sum=0x%016" PRIx64 "\n", s);
}

// The factor rate and remaining-terms hooks: nothing is found, nothing written.
uint64_t search_factor_count() { return 0; }
int search_sieved_to(uint64_t) { return 0; }
