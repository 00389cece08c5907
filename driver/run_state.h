// The driver's process-wide records: the settings (run_config, written only
// before the workers start) and the shared run-time state (run_state).
// Other layers may read g_config (pmin, pmax, p_start, nthreads, quiet) but
// never write it.
#pragma once
#include <atomic>
#include <csignal>
#include <cstdint>

struct prime_source;
struct counting_sem;

inline constexpr int max_workers = 32;
// The most CPUs an affinity mask of the C library's fixed size can hold: the
// top of the CPU thread cap.
inline constexpr uint32_t max_cpu_threads = 1024;

struct run_config {
  uint64_t pmin = 0;           // first candidate p, inclusive; raised to 3 at start-up
  uint64_t pmax = 0;           // end of the range, exclusive; 0 = not given
  uint32_t qmax = 1u << 31;    // sieve only with odd primes up to this
  uint32_t blocksize = 524288; // bytes of one sieved block
  uint32_t chunksize = 16384;  // bytes a worker takes at a time
  uint32_t blocks = 2;         // blocks sieved ahead
  uint32_t checkpoint = 300;   // seconds; 0 = no periodic checkpoint
  uint32_t report = 60;        // seconds between status lines
  int32_t nthreads = 1;        // worker threads, one GPU each
  uint32_t cputhreads = 0;     // CPUs the thread pools are sized for; 0 = the affinity mask
  uint32_t priority = 0;       // nice value + 1; 0 = leave alone
  bool quiet = false;
  bool help = false;
  bool version = false; // --version: end after the version line
  char* pmin_text = nullptr;       // the last pmin text as typed
  char* checkpoint_file = nullptr; // "kvcheck%s.txt"
  uint64_t p_start = 0;            // first candidate of this run (odd)
  uint64_t base_count = 0;         // carried over from the start checkpoint
  uint64_t base_sum = 0;
};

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

extern run_config g_config;
extern run_state g_state;
