// The driver's shared run-time state (run_state): the flags, the rendezvous
// semaphores, the workers' counts and sums, the clocks. The settings are in
// base/run_config.h.
#pragma once
#include <atomic>
#include <csignal>
#include <cstdint>

#include "base/run_config.h"

struct prime_source;
struct counting_sem;

struct worker_stats {
  uint64_t count = 0; // primes handed to the search layer
  uint64_t sum = 0;   // their sum modulo 2^64
};

// Timing record of the status and timing lines; all microseconds.
struct run_clock {
  uint64_t program_start_us = 0;
  uint64_t sieve_start_us = 0;
  uint64_t sieve_start_cpu_us = 0;
  int64_t sieve_start_seconds = 0;
  uint64_t last_report_us = 0;
  uint64_t last_report_cpu_us = 0;
  uint64_t last_report_p = 0;
};

struct run_state {
  // Flags: atomic, no ordering of their own (the semaphores order the rendezvous).
  std::atomic<uint8_t> stop_requested{0};
  std::atomic<uint8_t> checkpoint_requested{0};
  std::atomic<uint8_t> worker_finished{0};
  // Set by the stop handler, which runs on whichever thread the signal is
  // delivered to: lock-free atomics, which a handler may use.
  std::atomic<int> sigint_seen{0};
  std::atomic<int> sigterm_seen{0};
  counting_sem* arrive_sem = nullptr;
  counting_sem* resume_sem = nullptr;
  worker_stats stats[max_workers];
  prime_source* source = nullptr;
  uint64_t last_checkpoint_p = 0;
  uint64_t last_checkpoint_time = 0;
  run_clock clock;
};

extern run_state g_state;
