// The factor search's parameters and set-up products. search_params is filled
// by search_option, completed by search_setup and read-only once workers run.
// R(n) = -2^-n mod p (Proth) or 2^-n mod p (Riesel); p | k*2^n+sign exactly
// when k = R(n) mod p.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>

// ABCD by n: one block per k, n deltas; ABCD by k: one block per n
// ("ABCD $a*2^n+1 [k0]"), k deltas, as fixed-n sieves write them.
enum input_format_kind : uint8_t { input_abcd, input_newpgen, input_abcd_k };

struct search_params {
  uint64_t kmin = 0, kmax = 0;         // moved onto the class modshift mod modulus at set-up
  uint64_t kmin_div = 0, kmax_div = 0; // floor(k/modulus) before moving
  uint32_t nmin = 0, nmax = 0;         // nmax exclusive
  int32_t sign = +1;
  uint32_t modulus = 2, modshift = 1;
  int32_t device = -1;  // negative: worker i uses GPU i
  uint32_t mthreads = 0;
  const char* input_file = nullptr;
  input_format_kind input_format = input_abcd;
  const char* factors_file = nullptr;
  uint32_t nstep = 0;       // may be lowered by search_prepare_engine
  uint32_t setup_nstep = 0; // as computed at set-up; chooses the CPU search form
  bool echo_factors = true;
  bool list_devices = false;  // --list-devices: print the devices at set-up and end
  bool backend_named = false; // --backend: the API is chosen at set-up
};

extern search_params g_search;

// Set-up products owned by the search layer.
struct search_products {
  // One bit row per n = nmin .. nmax (index n - nmin), only with an input file.
  uint8_t** candidate_rows = nullptr;
  uint32_t row_count = 0;
  uint64_t row_bytes = 0;
  // Odd primes 11 .. below 32781, only without an input file.
  uint32_t* trial_primes = nullptr;
  uint32_t trial_count = 0;
  FILE* factors_stream = nullptr;
  std::mutex factor_lock;
  uint32_t factor_count = 0;
  // BOINC build: the bytes of the temporary factors file that the run's
  // start point accounts for; the rest was written after the last
  // checkpoint by an attempt the client ended, and this attempt writes it
  // again. 0 for a start at pmin, the recorded length on a resume, -1 to
  // keep everything (a checkpoint of a version that recorded no length).
  int64_t factors_keep_bytes = 0;
};

extern search_products g_products;

// ilog2 and friends live in cpu_arith.h; build_trial_primes fills g_products.
void build_trial_primes();

// Set-up step 8: kmin and kmax each become the member of its own block of
// modulus integers on the class modshift; sets kmin_div and kmax_div.
void move_k_bounds();
// Hands the engine its gpu_job and runs gpu_prepare_params, taking back the
// nstep the engine settled on.
void search_prepare_engine();
// Allocates g_products.candidate_rows: nmax - nmin + 1 zeroed rows of
// floor((kmax_div - kmin_div + 8) / 8) bytes (set-up step 10).
void candidate_rows_alloc();
// Marks term (k, n) with bit index i = floor(k/modulus) - kmin_div.
inline void candidate_mark(uint64_t bit_index, uint32_t n) {
  g_products.candidate_rows[n - g_search.nmin][bit_index >> 3] |=
      static_cast<uint8_t>(1u << (bit_index & 7));
}
