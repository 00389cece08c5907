// Confirmation of flagged primes, the reporting filter, the factors file and
// its checkpoint line. u = R(a) = -2^-a (Proth) or 2^-a (Riesel) mod p, then
// u*2^-nstep per step; with k*2^m < p, p | k*2^(n+m)+sign exactly when
// k*2^m = u, so m = trailing zeros of u and k = its odd part.
#include "search/confirm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <mutex>

#include "driver/run_state.h"
#include "driver/util.h"
#include "gpu/appcu.h"
#include "search/cpu_arith.h"
#include "search/search_hooks.h"
#include "search/search_params.h"
#include "search/small_factor.h"
#include "search/worker_hooks.h"

#ifdef KORVANE_BOINC
#include "boinc/boinc_glue.h"
#endif

namespace {

// The walk of one subsection; Narrow uses the 32-bit products of step_narrow,
// valid while nstep <= 32. Kept whole: it is the hot loop of confirmation.
template <bool Narrow>
uint32_t walk_subsection(uint64_t p, uint64_t q, uint64_t u, uint32_t a, uint32_t e) {
  const search_params& s = g_search;
  const uint32_t nstep = s.nstep;
  uint32_t found = 0;
  uint32_t n = a;
  do {
    uint32_t m = static_cast<uint32_t>(std::countr_zero(u)); // u is never 0: p is odd
    uint64_t k = u >> m;
    if (k >= s.kmin && k <= s.kmax && m < nstep) {
      ++found;
      report_candidate(p, k, n + m);
    }
    u = Narrow ? step_narrow(u, p, q, nstep) : step_wide(u, p, q, nstep);
    n += nstep;
  } while (n < e);
  return found;
}

// The product 3*5*7*11*13*17*19*23*31: k reduced by it keeps every residue
// the fixed tests need, and kr << 17 stays far below 2^64 for any k.
constexpr uint64_t fixed_product = 3457939485ull;

// k*2^(n mod period) + sign, reduced enough to be taken mod any factor of
// fixed_product (adding fixed_product keeps the -1 form non-negative).
inline uint64_t shifted_form(uint64_t kr, uint32_t n, uint32_t period) {
  uint64_t x = kr << (n % period);
  return g_search.sign > 0 ? x + 1 : x + fixed_product - 1;
}

// A lock around each factor line; the BOINC build has one worker and no lock.
struct factor_guard {
  factor_guard() {
    if constexpr (!boinc_build) g_products.factor_lock.lock();
  }
  ~factor_guard() {
    if constexpr (!boinc_build) g_products.factor_lock.unlock();
  }
};

} // namespace

void confirm_batch(int worker, const uint64_t* primes, uint32_t count) {
  const worker_search_state& st = g_worker_states[worker];
  const uint32_t* starts = g_gpu_workers[worker].n_subsection_start;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = st.flag_buffer[i];
    for (uint32_t j = 0; b != 0; ++j, b >>= 1) {
      if (b & 1)
        search_subsection(primes[i], starts[j + 1], starts[j], st.subsection_r0[j],
                          st.subsection_bbits[j]);
    }
  }
}

uint32_t search_subsection(uint64_t p, uint32_t a, uint32_t e, uint64_t r0, int32_t bbits) {
  uint64_t q = 0 - inverse_mod_2_64(p);
  uint64_t x = pow2_inverse(p, q, a, r0, bbits); // 2^-a mod p
  uint64_t u = g_search.sign > 0 ? p - x : x;
  uint32_t found = g_search.setup_nstep > 32 ? walk_subsection<false>(p, q, u, a, e)
                                             : walk_subsection<true>(p, q, u, a, e);
  if (found == 0) {
    fprintf(stderr, "%sComputation Error: no candidates found for p=%llu.\n", message_prefix(),
            static_cast<unsigned long long>(p));
    // A BOINC work unit must not return results the GPU and CPU disagree on.
    if constexpr (boinc_build) program_exit(-117);
  }
  return found;
}

void report_candidate(uint64_t p, uint64_t k, uint32_t n) {
  const search_params& s = g_search;
  if (k != uint64_t{s.modulus} * (k / s.modulus) + s.modshift) return;
  if (n < s.nmin || n >= s.nmax) return; // the last step may reach past nmax
  if (g_products.candidate_rows) {
    uint64_t i = k / s.modulus - s.kmin_div;
    if (!(g_products.candidate_rows[n - s.nmin][i >> 3] & (1u << (i & 7)))) return;
  } else if (has_small_factor(k, n)) {
    return;
  }
  write_factor(p, k, n);
}

// Cheapest first: the fixed primes through the periods of 2 modulo them
// (15: 4, 7: 3, 17: 8, 11 and 31: 10, 23: 11, 13: 12, 19: 18), then every
// trial prime, in blocks stepped in lockstep (search/small_factor.h).
bool has_small_factor(uint64_t k, uint32_t n) {
  const uint64_t kr = k % fixed_product;
  uint64_t z = shifted_form(kr, n, 4);
  if (z % 3 == 0 || z % 5 == 0) return true;
  if (shifted_form(kr, n, 3) % 7 == 0) return true;
  if (shifted_form(kr, n, 8) % 17 == 0) return true;
  z = shifted_form(kr, n, 10);
  if (z % 11 == 0 || z % 31 == 0) return true;
  if (shifted_form(kr, n, 11) % 23 == 0) return true;
  if (shifted_form(kr, n, 12) % 13 == 0) return true;
  if (shifted_form(kr, n, 18) % 19 == 0) return true;
  return small_factor_trial(g_products.trial_primes, g_products.trial_count, k, n, g_search.sign);
}

// Each line is flushed at once: a buffered line whose later flush fails
// (a full disk) would be lost after being reported as saved.
void write_factor(uint64_t p, uint64_t k, uint32_t n) {
  const auto pp = static_cast<unsigned long long>(p);
  const auto kk = static_cast<unsigned long long>(k);
  const int sign = g_search.sign;
  factor_guard guard;
  FILE* f = g_products.factors_stream;
  bool saved = false;
  if (f) {
    clearerr(f);
    saved = fprintf(f, "%llu | %llu*2^%u%+d\n", pp, kk, n, sign) > 0 && fflush(f) == 0 && !ferror(f);
  }
  if (saved) {
    if (g_search.echo_factors) printf("%llu | %llu*2^%u%+d\n", pp, kk, n, sign);
  } else {
    fprintf(stderr, "%sUNSAVED: %llu | %llu*2^%u%+d\n", message_prefix(), pp, kk, n, sign);
  }
  ++g_products.factor_count;
}

void search_checkpoint_write(FILE* checkpoint) {
  // Every factor the line counts must be on disk before the checkpoint says so.
  if (FILE* f = g_products.factors_stream) {
    fflush(f);
    fsync(fileno(f));
  }
  fprintf(checkpoint, "nmin=%u,nmax=%u,factor_count=%u\n", g_search.nmin, g_search.nmax,
          g_products.factor_count);
}

int search_checkpoint_read(FILE* checkpoint) {
  unsigned nmin = 0, nmax = 0;
  int got = fscanf(checkpoint, "nmin=%u,nmax=%u,factor_count=%u", &nmin, &nmax,
                   &g_products.factor_count);
  bool valid = got == 3 && nmin == g_search.nmin && nmax == g_search.nmax;
  if (valid && g_products.factor_count > 0) {
    struct stat st{};
    FILE* f = g_products.factors_stream;
    if (f) fflush(f);
    if (!f || fstat(fileno(f), &st) != 0 || st.st_size == 0) {
      error_print("Factors file missing.  Restarting test.\n");
      valid = false;
    }
  }
  if (!valid) g_products.factor_count = 0;
  return valid ? 1 : 0;
}

namespace {

void free_products() {
  search_products& g = g_products;
  if (g.candidate_rows) {
    for (uint32_t r = 0; r < g.row_count; ++r) free(g.candidate_rows[r]);
    free(g.candidate_rows);
    g.candidate_rows = nullptr;
  }
  free(g.trial_primes);
  g.trial_primes = nullptr;
  g.trial_count = 0;
  worker_states_free();
}

void print_factor_count() {
  printf("Found %u factor%s\n", g_products.factor_count, g_products.factor_count == 1 ? "" : "s");
}

#ifdef KORVANE_BOINC
constexpr const char* boinc_temp_factors_file = "kvfactors.txt.0";

// A complete range moves the temporary file to the client's name for factors_file.
void move_temp_factors_file() {
  char resolved[512];
  if (resolve_name(g_search.factors_file, resolved, sizeof resolved) != 0 ||
      rename(boinc_temp_factors_file, resolved) != 0) {
    fprintf(stderr, "Error: Couldn't move temp factors file to %s\n", g_search.factors_file);
    program_exit(-108);
  }
}
#endif

} // namespace

void search_finish([[maybe_unused]] uint64_t p_end) {
  FILE* f = g_products.factors_stream;
#ifdef KORVANE_BOINC
  const bool complete = p_end >= g_config.pmax;
  if (f && complete && g_products.factor_count == 0) fputs("no factors\n", f);
#endif
  if (f) fclose(f);
  g_products.factors_stream = nullptr;
#ifdef KORVANE_BOINC
  if (complete) move_temp_factors_file();
#endif
  print_factor_count();
  free_products();
}
