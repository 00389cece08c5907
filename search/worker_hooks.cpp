// The per-worker pipeline: collect the flags of the batch on the GPU, queue the
// new batch, then confirm the collected one on the CPU while the GPU works.
// A partial batch is completed with odd multiples of 3 (composite, and every
// number they divide has the factor 3) so the GPU always runs full batches.
#include "search/worker_hooks.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/memory_limits.h"
#include "base/run_config.h"
#include "base/util.h"
#include "gpu/engine/appcu.h"
#include "search/confirm.h"
#include "search/cpu_arith.h"
#include "search/search_hooks.h"
#include "search/search_params.h"

worker_search_state* g_worker_states = nullptr;
uint32_t g_worker_state_count = 0;

void worker_states_create(uint32_t count) {
  g_worker_states =
      static_cast<worker_search_state*>(alloc_or_exit(sizeof(worker_search_state) * count));
  for (uint32_t i = 0; i < count; ++i) new (&g_worker_states[i]) worker_search_state{};
  g_worker_state_count = count;
}

void worker_states_free() {
  for (uint32_t i = 0; i < g_worker_state_count; ++i) free(g_worker_states[i].flag_buffer);
  free(g_worker_states);
  g_worker_states = nullptr;
  g_worker_state_count = 0;
}

uint64_t drain_fill_value(uint64_t last) {
  uint64_t v = last + 2;
  while (v % 3 != 0) v += 2;
  return v;
}

namespace {

// One pipeline step over a full batch of count entries, of which the first
// primes are real primes (the rest are filling values after a drain). The
// batch just sent becomes the previous one (a copy of it cost the worker as
// much as the copy to the GPU), and the caller fills the next batch into the
// buffer of the batch just confirmed, or on the host device into the half
// of its primes array that the kernels are not reading, which the next
// step launches in place.
void pipeline_step(int w, uint64_t** batch, uint64_t** previous, uint32_t count, uint32_t primes) {
  worker_search_state& st = g_worker_states[w];
  // Each batch is a critical section of the BOINC client from its launch to
  // the collection of its flags: the client cannot end the process while
  // its kernels run. A request of the client takes effect between the two.
  if (st.batch_in_flight) {
    gpu_collect_flags(w, st.flag_buffer, count);
    critical_section_end();
  }
  critical_section_begin();
  gpu_sieve_batch(*batch, count, w);
  // Filling values are never confirmed: they are not primes of the range, and
  // with an input file (no small-factor test) one could be written as a factor.
  if (st.batch_in_flight) confirm_batch(w, *previous, st.in_flight_primes);
  uint64_t* const sent = *batch;
  uint64_t* const spare = gpu_spare_primes(w);
  *batch = spare ? spare : *previous;
  *previous = sent;
  st.in_flight_primes = primes;
  st.batch_in_flight = true;
}

} // namespace

uint32_t search_worker_begin(int worker) {
  worker_search_state& st = g_worker_states[worker];
  // The GPU the BOINC client assigned, else --device, else GPU i for worker i.
  int32_t device = g_config.assigned_gpu >= 0 ? g_config.assigned_gpu : g_search.device >= 0 ? g_search.device : worker;
  trim_factors_file_to_start();
  const uint32_t mthreads =
      g_search.mthreads != 0 ? g_search.mthreads : gpu_default_mthreads(g_search.nmin, g_search.nmax);
  uint32_t length = gpu_open_device(device, worker, mthreads);
  if (length > 0) {
    const uint32_t* starts = g_gpu_workers[worker].n_subsection_start;
    for (int j = 0; j < 8; ++j) {
      pow2_start_value v = pow2_start(starts[j + 1]);
      st.subsection_r0[j] = v.r0;
      st.subsection_bbits[j] = v.bbits;
    }
    st.flag_buffer = static_cast<uint8_t*>(alloc_or_exit(length));
    memset(st.flag_buffer, 0, length);
  }
  st.batch_length = length;
  st.in_flight_primes = 0;
  st.batch_in_flight = false;
  return length;
}

void search_worker_batch(int worker, uint64_t** batch, uint64_t** previous, uint32_t count) {
  // Tests only: an allocation that fails mid-run, as the C++ library reports it.
  if (const uint64_t fail_p = test_alloc_fail_p(); fail_p != 0 && count > 0 && (*batch)[0] >= fail_p)
    throw std::bad_alloc();
  pipeline_step(worker, batch, previous, count, count);
}

void search_worker_drain(int worker, uint64_t** batch, uint64_t** previous, uint32_t filled,
                         uint32_t length) {
  worker_search_state& st = g_worker_states[worker];
  if (filled > 0) {
    uint64_t* const b = *batch;
    if (filled < length) {
      const uint64_t fill = drain_fill_value(b[filled - 1]);
      for (uint32_t i = filled; i < length; ++i) b[i] = fill;
    }
    pipeline_step(worker, batch, previous, length, filled);
  }
  if (st.batch_in_flight) {
    gpu_collect_flags(worker, st.flag_buffer, length);
    critical_section_end();
    confirm_batch(worker, *previous, st.in_flight_primes);
    st.batch_in_flight = false;
  }
}

void search_worker_end(int worker) { gpu_close_device(worker); }
