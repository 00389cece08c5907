// The run's settings (run_config): plain data, written by the driver's
// options and start-up before any worker or pool thread starts, and read-only
// from then on. The rooms below the driver read the few fields they need
// (pmin, pmax, p_start, nthreads, cputhreads, priority, quiet, the GPU the
// BOINC client assigned) here instead of having them passed down through
// every call of the engine and the search.
#pragma once
#include <cstdint>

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
  uint64_t memory_cap = 0;     // bytes the run may use (--memory; BOINC: the memory bound); 0 = no cap
  bool quiet = false;
  bool help = false;
  bool version = false; // --version: end after the version line
  char* pmin_text = nullptr;       // the last pmin text as typed
  char* checkpoint_file = nullptr; // "kvcheck%s.txt"
  uint64_t p_start = 0;            // first candidate of this run (odd)
  uint64_t base_count = 0;         // carried over from the start checkpoint
  uint64_t base_sum = 0;
  // BOINC build, from the client's init data (boinc/ fills them at start-up):
  // the task was given a GPU (a GPU app version), and its device number
  // (-1: none named). A task given a GPU never sieves on the CPU instead.
  bool gpu_assigned = false;
  int32_t assigned_gpu = -1;
};

extern run_config g_config;
