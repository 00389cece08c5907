// The search layer's side of each worker's batch loop: a two-buffer pipeline
// in which the GPU sieves one batch while the CPU confirms the one before it.
// Invariant: after search_worker_drain nothing of the worker is on the GPU and
// every prime it was handed has been confirmed and its lines written.
#pragma once
#include <cstdint>

struct worker_search_state {
  uint8_t* flag_buffer = nullptr; // one flag byte per prime of the last collected batch
  bool batch_in_flight = false;   // launched, flags not yet collected and confirmed
  uint32_t batch_length = 0;      // from gpu_open_device
  // Entries of the batch on the GPU that are real primes: the whole batch,
  // except after a drain, where the rest are filling values.
  uint32_t in_flight_primes = 0;
  uint64_t subsection_r0[8] = {};  // pow2_start of n_subsection_start[j+1]
  int32_t subsection_bbits[8] = {};
};

// One state per worker, created by search_setup, flag buffers freed by search_finish.
extern worker_search_state* g_worker_states;
extern uint32_t g_worker_state_count;

// Allocates count fresh states (set-up step 12).
void worker_states_create(uint32_t count);
// Frees every flag buffer and the states (search_finish).
void worker_states_free();

// The value that completes a partial batch after the prime last: the least odd
// multiple of 3 above it. Every number it divides is divisible by 3.
uint64_t drain_fill_value(uint64_t last);
