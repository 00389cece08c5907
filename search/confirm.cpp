// Confirmation of flagged primes, the reporting filter, the factors file and
// its checkpoint line. u = R(a) = -2^-a (Proth) or 2^-a (Riesel) mod p, then
// u*2^-nstep per step; with k*2^m < p, p | k*2^(n+m)+sign exactly when
// k*2^m = u, so m = trailing zeros of u and k = its odd part.
#include "search/confirm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/helper_pool.h"
#include "base/run_config.h"
#include "base/unsaved_factors.h"
#include "base/util.h"
#include "gpu/engine/appcu.h"
#include "search/cpu_arith.h"
#include "search/job_record.h"
#include "search/search_hooks.h"
#include "search/search_params.h"
#include "search/small_factor.h"
#include "search/worker_hooks.h"

namespace {

// A flagged subsection: its walk starts from u = R(n) at n and ends at the
// first n >= e. start_walk computes q and u from r0 and bbits (the start
// value of n, pow2_start).
struct walk_job {
  uint64_t p, q, u;
  uint32_t n, e;
  uint64_t r0;
  int32_t bbits;
};

// A candidate of a job; keep is the reporting filter's verdict.
struct walk_hit {
  uint32_t job, n;
  uint64_t k;
  bool keep;
};

void start_walk(walk_job& j) {
  j.q = 0 - inverse_mod_2_64(j.p);
  const uint64_t x = pow2_inverse(j.p, j.q, j.n, j.r0, j.bbits); // 2^-n mod p
  j.u = g_search.sign > 0 ? j.p - x : x;
}

// Steps of a walk from n below e (a do-while: at least one).
inline uint32_t walk_steps(uint32_t n, uint32_t e, uint32_t nstep) { return n < e ? (e - n + nstep - 1) / nstep : 1; }

// The walks of many jobs, walk_lanes_count of them side by side: one walk is
// a chain of dependent multiplies, so a single walk leaves the multiplier
// idle most of the time. Lanes run together for the steps the shortest of
// them has left; a lane whose walk ended takes the next job; when the jobs
// run out, the walks still going finish one by one. hits gets every
// candidate with its job, in increasing n for each job, and found[job]
// counts them.
// Four lanes keep every value in registers; the hot test is one compare (the
// odd part of u against kmax), the full one is out of line.
constexpr int walk_lanes_count = 4;

struct walk_recorder {
  std::vector<walk_hit>& hits;
  uint32_t* found;
  uint64_t kmin, kmax;
  uint32_t nstep;

  [[gnu::noinline]] void check(uint32_t id, uint64_t u, uint32_t n) {
    const uint32_t m = static_cast<uint32_t>(std::countr_zero(u)); // u is never 0: p is odd
    const uint64_t k = u >> m;
    if (k >= kmin && k <= kmax && m < nstep) {
      ++found[id];
      hits.push_back({id, n + m, k, false});
    }
  }
};

inline bool walk_may_hit(uint64_t u, uint64_t kmax) { return (u >> std::countr_zero(u)) <= kmax; }

template <bool Narrow>
inline uint64_t walk_step(uint64_t u, uint64_t p, uint64_t q, uint32_t nstep) {
  return Narrow ? step_narrow(u, p, q, nstep) : step_wide(u, p, q, nstep);
}

template <bool Narrow>
void walk_lanes(const walk_job* jobs, size_t count, std::vector<walk_hit>& hits, uint32_t* found) {
  const search_params& s = g_search;
  const uint32_t nstep = s.nstep;
  const uint64_t kmax = s.kmax;
  walk_recorder rec{hits, found, s.kmin, s.kmax, nstep};
  constexpr int L = walk_lanes_count;
  uint64_t p[L], q[L], u[L];
  uint32_t n[L], left[L], id[L];
  size_t next = 0;
  auto load = [&](int l) {
    const walk_job& j = jobs[next];
    p[l] = j.p, q[l] = j.q, u[l] = j.u, n[l] = j.n;
    left[l] = walk_steps(j.n, j.e, nstep);
    id[l] = static_cast<uint32_t>(next++);
  };
  int lanes = 0;
  if (count >= static_cast<size_t>(L)) {
    for (int l = 0; l < L; ++l) load(l);
    lanes = L;
    for (;;) {
      uint32_t t = left[0];
      for (int l = 1; l < L; ++l) t = std::min(t, left[l]);
      uint64_t u0 = u[0], u1 = u[1], u2 = u[2], u3 = u[3];
      const uint64_t p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
      const uint64_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
      for (uint32_t r = 0; r < t; ++r) {
        if (walk_may_hit(u0, kmax)) [[unlikely]] rec.check(id[0], u0, n[0] + r * nstep);
        if (walk_may_hit(u1, kmax)) [[unlikely]] rec.check(id[1], u1, n[1] + r * nstep);
        if (walk_may_hit(u2, kmax)) [[unlikely]] rec.check(id[2], u2, n[2] + r * nstep);
        if (walk_may_hit(u3, kmax)) [[unlikely]] rec.check(id[3], u3, n[3] + r * nstep);
        u0 = walk_step<Narrow>(u0, p0, q0, nstep);
        u1 = walk_step<Narrow>(u1, p1, q1, nstep);
        u2 = walk_step<Narrow>(u2, p2, q2, nstep);
        u3 = walk_step<Narrow>(u3, p3, q3, nstep);
      }
      u[0] = u0, u[1] = u1, u[2] = u2, u[3] = u3;
      bool refilled = true;
      for (int l = 0; l < L; ++l) {
        n[l] += t * nstep;
        left[l] -= t;
        if (left[l] == 0) {
          if (next < count)
            load(l);
          else
            refilled = false;
        }
      }
      if (!refilled) break;
    }
  }
  // The walks still going, then the jobs no lane took.
  for (int l = 0; l < lanes; ++l)
    for (; left[l] > 0; --left[l], n[l] += nstep, u[l] = walk_step<Narrow>(u[l], p[l], q[l], nstep))
      if (walk_may_hit(u[l], kmax)) rec.check(id[l], u[l], n[l]);
  for (; next < count; ++next) {
    const walk_job& j = jobs[next];
    uint64_t v = j.u;
    uint32_t m = j.n;
    for (uint32_t r = walk_steps(j.n, j.e, nstep); r > 0; --r, m += nstep, v = walk_step<Narrow>(v, j.p, j.q, nstep))
      if (walk_may_hit(v, kmax)) rec.check(static_cast<uint32_t>(next), v, m);
  }
}

// The reporting filter: the modulus class, the n range, then the candidate
// bit of an input file or the small-factor test.
bool candidate_passes(uint64_t k, uint32_t n) {
  const search_params& s = g_search;
  if (k != uint64_t{s.modulus} * (k / s.modulus) + s.modshift) return false;
  if (n < s.nmin || n >= s.nmax) return false; // the last step may reach past nmax
  if (g_products.candidate_rows) {
    uint64_t i = k / s.modulus - s.kmin_div;
    return g_products.candidate_rows[n - s.nmin][i >> 3] & (1u << (i & 7));
  }
  return !has_small_factor(k, n);
}

void computation_error(uint64_t p) {
  fprintf(stderr, "%sComputation Error: no candidates found for p=%llu.\n", message_prefix(),
          static_cast<unsigned long long>(p));
  // A BOINC work unit must not return results the GPU and CPU disagree on.
  if constexpr (boinc_build) program_exit(-117);
}

// Jobs [0, count): their start values, walks and the filter's verdict on
// every hit (hits get job numbers from 0). Narrow walks use the 32-bit
// products of step_narrow, valid while nstep <= 32.
void run_walks(walk_job* jobs, size_t count, std::vector<walk_hit>& hits, uint32_t* found) {
  for (size_t i = 0; i < count; ++i) start_walk(jobs[i]);
  if (g_search.setup_nstep > 32)
    walk_lanes<false>(jobs, count, hits, found);
  else
    walk_lanes<true>(jobs, count, hits, found);
  for (walk_hit& h : hits) h.keep = candidate_passes(h.k, h.n);
  // Each job's hits come from one lane in increasing n; ordered by job they
  // are the walks' results one after the other, as a walk at a time gives.
  std::stable_sort(hits.begin(), hits.end(), [](const walk_hit& x, const walk_hit& y) { return x.job < y.job; });
}

// Reports the hits of jobs [0, count) in order, and the computation error of
// a job without any.
void report_walks(const walk_job* jobs, size_t count, const std::vector<walk_hit>& hits, const uint32_t* found) {
  size_t h = 0;
  for (uint32_t id = 0; id < count; ++id) {
    for (; h < hits.size() && hits[h].job == id; ++h)
      if (hits[h].keep) write_factor(jobs[id].p, hits[h].k, hits[h].n);
    if (found[id] == 0) computation_error(jobs[id].p);
  }
}

// The jobs of a batch cut into chunks of walk_chunk_jobs for the helpers:
// a chunk's walks are some 10^5 cycles or more, far above the cost of
// handing one out.
constexpr size_t walk_chunk_jobs = 32;

struct batch_walks {
  std::vector<walk_job> jobs;
  std::vector<uint32_t> found;
  std::vector<std::vector<walk_hit>> hits; // per chunk
};

void walk_chunk(void* ctx, uint32_t chunk) {
  batch_walks& b = *static_cast<batch_walks*>(ctx);
  const size_t first = chunk * walk_chunk_jobs;
  const size_t count = std::min(walk_chunk_jobs, b.jobs.size() - first);
  b.hits[chunk].clear();
  run_walks(&b.jobs[first], count, b.hits[chunk], &b.found[first]);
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
  // Every flagged (prime, subsection) in the order of the flags: prime by
  // prime, subsection bits from the lowest.
  thread_local batch_walks b;
  b.jobs.clear();
  const uint8_t* const flags = st.flag_buffer;
  auto add_jobs = [&](uint32_t i) {
    uint8_t f = flags[i];
    for (uint32_t j = 0; f != 0; ++j, f >>= 1)
      if (f & 1) b.jobs.push_back({primes[i], 0, 0, starts[j + 1], starts[j], st.subsection_r0[j], st.subsection_bbits[j]});
  };
  // At large p nearly every flag is 0 (few primes divide any number of the
  // range): the flags are scanned flag_scan_bytes at a time, and only a
  // group with a flag is looked at byte by byte. The bytes past count (the
  // filling values of a drained batch) are never read.
  constexpr uint32_t flag_scan_bytes = 32;
  uint32_t i = 0;
  for (; count - i >= flag_scan_bytes; i += flag_scan_bytes) {
    uint64_t w[flag_scan_bytes / 8];
    memcpy(w, flags + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
    for (uint32_t e = i; e < i + flag_scan_bytes; ++e) add_jobs(e);
  }
  for (; i < count; ++i) add_jobs(i);
  if (b.jobs.empty()) return;
  b.found.assign(b.jobs.size(), 0);
  const uint32_t chunks = static_cast<uint32_t>((b.jobs.size() + walk_chunk_jobs - 1) / walk_chunk_jobs);
  if (b.hits.size() < chunks) b.hits.resize(chunks);
  helper_pool_run(chunks, walk_chunk, &b);
  for (uint32_t c = 0; c < chunks; ++c) {
    const size_t first = c * walk_chunk_jobs;
    report_walks(&b.jobs[first], std::min(walk_chunk_jobs, b.jobs.size() - first), b.hits[c], &b.found[first]);
  }
}

uint32_t search_subsection(uint64_t p, uint32_t a, uint32_t e, uint64_t r0, int32_t bbits) {
  walk_job job{p, 0, 0, a, e, r0, bbits};
  std::vector<walk_hit> hits;
  uint32_t found = 0;
  run_walks(&job, 1, hits, &found);
  report_walks(&job, 1, hits, &found);
  return found;
}

void report_candidate(uint64_t p, uint64_t k, uint32_t n) {
  if (candidate_passes(k, n)) write_factor(p, k, n);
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
    g_unsaved_factors.fetch_add(1);
  }
  ++g_products.factor_count;
}

void search_checkpoint_write(FILE* checkpoint) {
  // Every factor the line counts must be on disk before the checkpoint says so.
  if (FILE* f = g_products.factors_stream) {
    fflush(f);
    fsync(fileno(f));
  }
  fprintf(checkpoint, "nmin=%u,nmax=%u,factor_count=%u", g_search.nmin, g_search.nmax, g_products.factor_count);
  // The BOINC build adds the temporary factors file's length, which a resume
  // cuts the file back to. After the fields the reader of older versions
  // ignores, so either version reads the other's checkpoints.
  if constexpr (boinc_build) {
    struct stat st{};
    FILE* f = g_products.factors_stream;
    if (f && fstat(fileno(f), &st) == 0) fprintf(checkpoint, ",factors_bytes=%lld", static_cast<long long>(st.st_size));
  }
  fputc('\n', checkpoint);
  job_record_write(checkpoint);
}

int search_checkpoint_read(FILE* checkpoint, bool resume) {
  unsigned nmin = 0, nmax = 0;
  int got = fscanf(checkpoint, "nmin=%u,nmax=%u,factor_count=%u", &nmin, &nmax,
                   &g_products.factor_count);
  bool valid = resume && got == 3 && nmin == g_search.nmin && nmax == g_search.nmax;
  // The length of the factors file at the checkpoint; a checkpoint without
  // it (another build, or an older version) keeps the whole file.
  long long recorded = -1;
  if (valid && fscanf(checkpoint, ",factors_bytes=%lld", &recorded) != 1) recorded = -1;
  // Another job's checkpoint (by its job line, which older versions do not
  // write) is refused whatever its n bounds: resuming it would skip primes.
  if (got == 3 && !job_record_matches(checkpoint)) {
    g_products.factor_count = 0;
    return -1;
  }
  if (valid && (g_products.factor_count > 0 || recorded > 0)) {
    struct stat st{};
    FILE* f = g_products.factors_stream;
    if (f) fflush(f);
    // A file shorter than recorded has lost lines the checkpoint counts.
    if (!f || fstat(fileno(f), &st) != 0 || st.st_size == 0 || st.st_size < recorded) {
      error_print("Factors file missing.  Restarting test.\n");
      valid = false;
    }
  }
  if (!valid) g_products.factor_count = 0;
  g_products.factors_keep_bytes = valid ? recorded : 0;
  return valid ? 1 : 0;
}

void trim_factors_file_to_start() {
  if constexpr (boinc_build) {
    const int64_t keep = g_products.factors_keep_bytes;
    FILE* f = g_products.factors_stream;
    g_products.factors_keep_bytes = -1; // once
    if (!f || keep < 0) return;
    struct stat st{};
    fflush(f);
    if (fstat(fileno(f), &st) != 0 || st.st_size <= keep) return;
    // The stream appends, so its next line goes to the new end.
    if (ftruncate(fileno(f), static_cast<off_t>(keep)) != 0)
      fprintf(stderr, "%sCannot cut the temp factors file back to %lld bytes: lines may repeat\n", message_prefix(),
              static_cast<long long>(keep));
  }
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
  if (resolve_file_name(g_search.factors_file, resolved, sizeof resolved) != 0 ||
      rename(boinc_temp_factors_file, resolved) != 0) {
    fprintf(stderr, "Error: Couldn't move temp factors file to %s\n", g_search.factors_file);
    program_exit(-108);
  }
}
#endif

// The file the factor lines went to: the BOINC build's temporary one.
const char* written_factors_file_name() {
#ifdef KORVANE_BOINC
  return boinc_temp_factors_file;
#else
  return g_search.factors_file;
#endif
}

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
  // With unsaved factors the driver passes the resume point, short of pmax:
  // the file stays where it is, for the run again from the checkpoint.
  if (complete) move_temp_factors_file();
#endif
  print_factor_count();
  if (const uint32_t unsaved = g_unsaved_factors.load(); unsaved > 0)
    fprintf(stderr, "%s%u factor%s could not be written to %s (see the UNSAVED lines)\n", message_prefix(), unsaved,
            unsaved == 1 ? "" : "s", written_factors_file_name());
  free_products();
}
