// The search layer's options, help and set-up. Set-up validates the k and n
// ranges, moves each k bound onto the class modshift mod modulus, and picks
// nstep = least s >= 1 with kmax*2^s >= pmin, so that k*2^m < p for every k in
// range and m < nstep: each residue then names at most one odd k per step.
#include "search/search_params.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/number_parse.h"
#include "base/run_config.h"
#include "base/util.h"
#include "gpu/engine/appcu.h"
#include "search/cpu_arith.h"
#include "search/input_files.h"
#include "search/job_record.h"
#include "search/search_hooks.h"
#include "search/terms_output.h"
#include "search/worker_hooks.h"

search_params g_search;
search_products g_products;

namespace {

constexpr const char* default_factors_file = "kvfactors.txt";
// The BOINC build collects factors here and moves the file when the range is done.
constexpr const char* boinc_temp_factors_file = "kvfactors.txt.0";
constexpr uint64_t k_limit = (uint64_t{1} << 62) - 1;
constexpr uint32_t n_limit = (uint32_t{1} << 31) - 1;
// Trial primes run from 11 to below this bound (users stop at 2^15).
constexpr uint32_t trial_bound = 32781;

[[noreturn]] void setup_error(const char* text) {
  error_print(text);
  program_exit(-178);
}

// Texts from the configuration file live in a reused line buffer: keep a copy.
const char* keep_text(const char* text, const char* source) {
  return source ? strdup_or_exit(text) : text;
}

// Steps 3 to 5 and 7, on the k bounds as given (before they are moved).
void check_ranges_given() {
  const search_params& s = g_search;
  if (s.kmin > s.kmax) setup_error("kmin <= kmax is required\n");
  if (s.kmax >= g_config.pmin) setup_error("kmax < pmin is required\n");
  // 3*2^36 = 48*2^32: the high half of the difference must stay below 48.
  if (((s.kmax - s.kmin) >> 32) >= 48) setup_error("kmax-kmin < 3*2^36 is required\n");
}

// Step 9. kmax < 2^62 and pmin < 2^62, so kmax << s cannot overflow before
// reaching pmin; the bound on s only guards a kmax of 0.
uint32_t choose_nstep(uint64_t kmax, uint64_t pmin) {
  uint32_t s = 1;
  while (s < 62 && (kmax << s) < pmin) ++s;
  return s;
}

// A factors file whose last line was cut (the process killed mid-write) would
// glue the next factor line onto it; end that line first.
void end_cut_line(const char* name, FILE* stream) {
  FILE* f = fopen(name, "rb");
  if (!f) return;
  int last = EOF;
  if (fseek(f, -1, SEEK_END) == 0) last = fgetc(f);
  fclose(f);
  if (last != EOF && last != '\n') fputc('\n', stream);
}

// Step 11: the factors file, opened for appending.
void open_factors_file() {
  if (!g_search.factors_file) g_search.factors_file = default_factors_file;
  const char* name = boinc_build ? boinc_temp_factors_file : g_search.factors_file;
  g_products.factors_stream = fopen(name, "a");
  if (!g_products.factors_stream) {
    fprintf(stderr,
            boinc_build ? "%sCannot open temp factors file `%s'\n" : "%sCannot open factors file `%s'\n",
            message_prefix(), name);
    program_exit(-108);
  }
  end_cut_line(name, g_products.factors_stream);
}

// Step 10: the input file's candidate terms, or the trial primes.
void load_filter(input_file* scanned) {
  if (g_search.input_file) {
    candidate_rows_alloc();
    if (g_search.input_format == input_newpgen)
      input_read_newpgen(scanned);
    else
      input_read_abcd(scanned); // either ABCD layout, told apart by the header
  } else {
    build_trial_primes();
  }
}

} // namespace

// Step 8: each bound becomes the member of its own block of modulus integers
// that lies on the class modshift (so an even kmax 1000 becomes 1001).
void move_k_bounds() {
  search_params& s = g_search;
  s.kmin_div = s.kmin / s.modulus;
  s.kmax_div = s.kmax / s.modulus;
  s.kmin = uint64_t{s.modulus} * s.kmin_div + s.modshift;
  s.kmax = uint64_t{s.modulus} * s.kmax_div + s.modshift;
}

// The engine's record of the job, then its stepping parameters; nstep comes
// back as the engine may have lowered it (a short n range, or 32).
void search_prepare_engine() {
  const search_params& s = g_search;
  g_gpu_job = gpu_job{s.kmin, s.kmax, s.nmin, s.nmax, s.nstep, s.sign};
  gpu_prepare_params();
  g_search.nstep = g_gpu_job.nstep;
}

int32_t search_option(int code, const char* text, const char* source) {
  search_params& s = g_search;
  int rc = 0;
  uint32_t value = 0;
  switch (code) {
  case 'k': return parse_u64_arg(text, 1, k_limit, &s.kmin);
  case 'K': return parse_u64_arg(text, 1, k_limit, &s.kmax);
  case 'n': return parse_u32_arg(text, 1, n_limit, &s.nmin);
  case 'N': return parse_u32_arg(text, 1, n_limit, &s.nmax);
  case 's': return parse_u32_arg(text, 1, n_limit, &s.modshift);
  case 'M':
    // The class must exist modulo the new modulus, whether or not it parsed.
    rc = parse_u32_arg(text, 1, n_limit, &s.modulus);
    if (s.modshift >= s.modulus) s.modshift = s.modulus / 2;
    return rc;
  case 'd':
    rc = parse_u32_arg(text, 0, n_limit, &value);
    if (rc == 0) s.device = static_cast<int32_t>(value);
    return rc;
  case 'm': return parse_u32_arg(text, 1, uint32_t{1} << 31, &s.mthreads);
  case 'R': s.sign = -1; return 0;
  case 'i': s.input_file = keep_text(text, source); return 0;
  case 'f': s.factors_file = keep_text(text, source); return 0;
  case search_key_backend: {
    rt_backend_request r = request_auto;
    if (!rt_parse_backend(text, &r)) return -1;
    rt_request_backend(r);
    s.backend_named = true;
    return 0;
  }
  case search_key_list_devices: s.list_devices = true; return 0;
  case search_key_output_terms: return terms_output_option(text, source);
  default: return 0; // 'b' (bitsatatime) is accepted and has no effect
  }
}

void search_help() {
  printf("-f --factors=FILE  Write factors to FILE (default `%s')\n", default_factors_file);
  printf("-i --input=FILE    Read initial sieve from FILE\n");
  printf("-M --modulus=M     Modulus of the class that -s picks (default M=%u)\n", 2u);
  printf("-s --modshift=S    Print only k's == S mod M. Default %u, or M/2\n", 1u);
  printf("-k --kmin=K0\n");
  printf("-K --kmax=K1       Sieve for primes k*2^n+/-1 with K0 <= k <= K1 < P0\n");
  printf("-m --mthreads=M    Force M threads or blocks/multiprocessor.\n");
  printf("-n --nmin=N0\n");
  printf("-N --nmax=N1       Sieve for primes k*2^n+/-1 with N0 <= n < N1\n");
  printf("-R --riesel        Sieve for primes k*2^n-1 instead of +1.\n");
  printf("-d --device=N      Use GPU N for every thread (default: thread i on GPU i)\n");
  printf("   --backend=API   Use cuda, opencl (GPUs and CPUs) or host devices only\n");
  printf("   --list-devices  List the devices -d can name, then exit\n");
  if constexpr (!boinc_build)
    printf("   --output-terms=FILE  With -i: write the terms without a known factor to FILE\n");
  printf("Without -i, -k, -K and -N are required; P0 > 2^32 and K1 < P0 always.\n");
}

void search_setup() {
  search_params& s = g_search;
  // A named API is chosen here, on the main thread, so that one without a
  // device ends the run before anything is opened; else the first worker
  // to open a device chooses.
  if (s.backend_named || s.list_devices) rt_backend();
  if (s.list_devices) {
    rt_list_devices();
    program_exit(0);
  }
  s.echo_factors = !g_config.quiet;
  terms_output_check();
  input_file* scanned = nullptr;
  if (!s.input_file && (!s.kmin || !s.kmax || !s.nmax)) {
    error_print("Please specify an input file or all of kmin, kmax, and nmax\n");
    setup_error("Run with -h for the options and their limits.\n");
  }
  // Before the input file is scanned: a range the kernels refuse fails at
  // once, not after a long scan or the start of the sieve.
  gpu_check_pmin();
  input_progress_lines(isatty(STDOUT_FILENO) != 0);
  if (s.input_file) {
    if (!s.kmin || !s.kmax || !s.nmin || !s.nmax) scanned = input_scan();
  }
  check_ranges_given();
  if (s.nmin == 0) s.nmin = 2 * ilog2(g_config.pmin) - ilog2(s.kmax) - 1;
  if (s.nmin > s.nmax) setup_error("nmin <= nmax is required\n");
  if (s.nmin == s.nmax) {
    // nmax is exclusive: the range holds no n, and a run would find nothing.
    fprintf(stderr, "nmin < nmax is required: nmax is exclusive (nmin <= n < nmax), so n %u to %u is empty; "
                    "-n %u -N %u sieves n = %u alone\n", s.nmin, s.nmax, s.nmin, s.nmin + 1, s.nmin);
    program_exit(-178);
  }
  move_k_bounds();
  s.nstep = s.setup_nstep = choose_nstep(s.kmax, g_config.pmin);
  printf("nstart=%u, nstep=%u\n", s.nmin, s.nstep);
  load_filter(scanned);
  open_factors_file();
  worker_states_create(boinc_build ? 1 : static_cast<uint32_t>(g_config.nthreads));
  search_prepare_engine();
  job_record_capture();
  // factor_lock is a std::mutex: constructed with g_products, nothing to initialise.
  printf("korvane initialized: %llu <= k <= %llu, %u <= n < %u\n",
         static_cast<unsigned long long>(s.kmin), static_cast<unsigned long long>(s.kmax), s.nmin,
         s.nmax);
  fflush(stdout);
}

// Sieve of Eratosthenes over the odd numbers below 32781: entry e stands for
// 2e+1; the primes up to 181 (181^2 = 32761) clear every odd composite.
void build_trial_primes() {
  constexpr uint32_t entries = (trial_bound - 1) / 2; // 16390: 1, 3, ..., 32779
  uint8_t* is_prime = static_cast<uint8_t*>(alloc_or_exit(entries));
  memset(is_prime, 1, entries);
  is_prime[0] = 0;
  for (uint32_t i = 3; i <= 181; i += 2) {
    if (!is_prime[i / 2]) continue;
    for (uint32_t e = i * i / 2; e < entries; e += i) is_prime[e] = 0;
  }
  uint32_t count = 0;
  for (uint32_t e = 11 / 2; e < entries; ++e) count += is_prime[e];
  g_products.trial_primes = static_cast<uint32_t*>(alloc_or_exit(count * sizeof(uint32_t)));
  g_products.trial_count = count;
  uint32_t at = 0;
  for (uint32_t e = 11 / 2; e < entries; ++e)
    if (is_prime[e]) g_products.trial_primes[at++] = 2 * e + 1;
  free(is_prime);
}

void candidate_rows_alloc() {
  search_products& g = g_products;
  g.row_count = g_search.nmax - g_search.nmin + 1;
  g.row_bytes = (g_search.kmax_div - g_search.kmin_div + 8) / 8;
  g.candidate_rows = static_cast<uint8_t**>(alloc_or_exit(sizeof(uint8_t*) * g.row_count));
  // calloc, not malloc and memset: a wide k range gives rows of gigabytes
  // that the input file fills sparsely (or, when it cannot be opened, not at
  // all); zero pages from the system cost nothing until written, where a
  // memset would touch every page and bring in the out-of-memory killer.
  for (uint32_t r = 0; r < g.row_count; ++r) {
    g.candidate_rows[r] = static_cast<uint8_t*>(calloc(g.row_bytes ? g.row_bytes : 1, 1));
    if (!g.candidate_rows[r]) alloc_failed("malloc");
  }
}
