// The device self-test. The known answer: for each of 128 primes p and each
// step n of the two calls [nmin, nmin + span) and [nmin + span, nmax),
// R(n) = -2^-n mod p (Proth) or 2^-n mod p (Riesel) by square-and-multiply
// with 128-bit products; a hit is R(n) = q*2^t with t < nstep and q in
// [kmin, kmax] (and n + t below the call's end for the members that test
// it). The second call starts a new subsection, so a flag byte is
// (hits of call 1) << 1 | (hits of call 2). The span is the run's
// kernel_nstep and kmax the run's, where the member is the run's and the
// run's k range can give hits (else the member's own row); the size of the
// primes (and, when hits would be everywhere, kmin) is chosen so that about
// half of them have hits, and at least one hit and one miss are required.
// The 128 are replicated over at least two blocks per multiprocessor, each
// block rotated by its own amount, so that every block index, every
// multiprocessor and an entry served by the wrong thread all show.
#include "gpu/engine/self_test.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/util.h"
#include "gpu/engine/appcu.h"
#include "gpu/kernels/kernels.h"

namespace {

constexpr uint32_t batch = gpu_threads_per_block; // one block of known answers
constexpr uint32_t steps_per_call = 256;          // where the run's span is not used
constexpr uint32_t block_rotation = 37;           // block b holds the answers rotated by 37*b
constexpr double hit_share = 0.7;                 // hits expected per prime: about half have one
constexpr uint32_t candidates_at_most = 3000; // odd numbers examined for primes, a bound on the CPU's time
constexpr int status_bad_device = -150;

// One row per check member. The k bounds keep to each member's limits
// (below 2^31 for the 32-bit members, below 2^24 for the 24-bit ones); the
// wide member goes past 2^32 so that its 64-bit comparison is used. With
// kmax = p/2^12 a stepping member's step hits with a chance of about
// 13*2^-13; the short-range member tests one odd k per n, so it takes
// kmax = p/2^9 for a like share of primes with hits.
constexpr self_test_row rows[] = {
    {kern_d_check_more_ns, (uint64_t{1} << 40) - 1, 46, 12},
    {kern_d_check_more_ns_small_kmax, (uint64_t{1} << 31) - 1, 40, 12},
    {kern_d_check_more_ns_32, (uint64_t{1} << 31) - 1, 40, 12},
    {kern_d_check_more_ns_24, (uint64_t{1} << 24) - 1, 33, 12},
    {kern_d_check_more_ns_32_24, (uint64_t{1} << 24) - 1, 33, 12},
    {kern_d_check_more_ns_small_kmax_fermi, (uint64_t{1} << 31) - 1, 40, 12},
    {kern_d_check_more_ns_32_fermi, (uint64_t{1} << 31) - 1, 40, 12},
    {kern_d_check_short_ns, uint64_t{1} << 62, 40, 9},
};

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t powmod(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1 % m;
  for (b %= m; e; e >>= 1, b = mulmod(b, b, m))
    if (e & 1) r = mulmod(r, b, m);
  return r;
}

// Deterministic for every 64-bit n (these seven bases suffice).
bool is_prime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
    if (n % q == 0) return n == q;
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (uint64_t a : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
    uint64_t x = powmod(a, d, n);
    if (x == 0 || x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mulmod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

struct test_setup {
  kv_constants c;
  bool end_test;
};

// The CPU's flag byte for p.
uint8_t cpu_flags(const test_setup& t, uint64_t p) {
  const kv_constants& c = t.c;
  const uint64_t inv2 = (p + 1) / 2;
  const uint64_t x = powmod(inv2, c.nmin, p);
  uint64_t r = c.search_proth ? p - x : x;
  const uint64_t step = powmod(inv2, c.nstep, p);
  uint32_t f = 0;
  for (uint32_t call = 0; call < 2; ++call) {
    const uint32_t start = c.nmin + call * c.kernel_nstep;
    const uint32_t end = start + c.kernel_nstep;
    f <<= 1;
    for (uint32_t n = start; n < end; n += c.nstep, r = mulmod(r, step, p)) {
      const uint32_t tz = static_cast<uint32_t>(std::countr_zero(r));
      const uint64_t q = r >> tz;
      if (tz < c.nstep && q >= c.kmin && q <= c.kmax && (!t.end_test || n + tz < end)) f |= 1;
    }
  }
  return static_cast<uint8_t>(f);
}

// Never destroyed: a failed test ends the process while holding the lock.
std::mutex& tested_lock = *new std::mutex;
std::set<int32_t>& tested_devices = *new std::set<int32_t>; // guarded by tested_lock

} // namespace

const self_test_row* self_test_row_of(gpu_kernel member) {
  for (const self_test_row& r : rows)
    if (r.member == member) return &r;
  return nullptr;
}

namespace {

// The worker's arrays where they hold the grid, else arrays of the test's
// own (as when -m 1 gives one block per multiprocessor), freed at the end.
struct test_arrays {
  uint64_t *P = nullptr, *Ps = nullptr, *K = nullptr;
  uint8_t* F = nullptr;
  bool own = false;
  bool ok = false;
  test_arrays(gpu_worker& w, uint32_t entries) {
    if (entries <= w.batch_length) {
      P = w.P, Ps = w.Ps, K = w.K, F = w.factor_found_arr;
      ok = true;
      return;
    }
    own = true;
    const size_t wide = size_t{entries} * sizeof(uint64_t);
    ok = rt_malloc(reinterpret_cast<void**>(&P), wide) == 0 && rt_malloc(reinterpret_cast<void**>(&Ps), wide) == 0 &&
         rt_malloc(reinterpret_cast<void**>(&K), wide) == 0 && rt_malloc(reinterpret_cast<void**>(&F), entries) == 0;
  }
  ~test_arrays() {
    if (!own) return;
    for (void* a : {static_cast<void*>(P), static_cast<void*>(Ps), static_cast<void*>(K), static_cast<void*>(F)})
      if (a) rt_free(a);
  }
};

bool runs_member(int worker, gpu_kernel member) {
  gpu_kernel members[gpu_kernel_count];
  const uint32_t n = gpu_run_members(worker, members);
  for (uint32_t i = 0; i < n; ++i)
    if (members[i] == member) return true;
  return false;
}

} // namespace

uint32_t self_test_blocks(int multiprocessors) {
  const uint64_t two_each = 2 * static_cast<uint64_t>(multiprocessors > 0 ? multiprocessors : 1);
  return static_cast<uint32_t>(std::min<uint64_t>(two_each, gpu_max_blocks));
}

self_test_result self_test_member(int worker, gpu_kernel member) {
  self_test_result out;
  const self_test_row* row = self_test_row_of(member);
  if (!row) return out;
  out.ran = true;
  gpu_worker& w = g_gpu_workers[worker];
  const kv_kernel::member_traits tr = kv_kernel::traits_of(member);
  const bool run_member = runs_member(worker, member);

  test_setup t{};
  kv_constants& c = t.c;
  t.end_test = tr.end_test;
  c.nstep = tr.two_steps ? 32 : member == kern_d_check_short_ns ? 1 : g_gpu_job.nstep;
  if (c.nstep == 0 || c.nstep > 63) c.nstep = 32;
  // The run's span where the member runs with the run's nstep.
  const bool run_span = run_member && c.nstep == g_gpu_job.nstep && w.kernel_nstep >= c.nstep &&
                        w.kernel_nstep <= (UINT32_MAX - 64) / 4;
  c.kernel_nstep = run_span ? w.kernel_nstep : steps_per_call * c.nstep; // a multiple of 64 for two-step members
  out.kernel_nstep = c.kernel_nstep;
  // The run's nmin where the window fits below 2^32, so that d_start_ns runs
  // with the run's start values.
  c.nmin = g_gpu_job.nmin <= UINT32_MAX - 2 * c.kernel_nstep && g_gpu_job.nmin >= 64 ? g_gpu_job.nmin : 1u << 31;
  c.nmax = c.nmin + 2 * c.kernel_nstep;
  gpu_start_values(c.nmin, &c.r0, &c.bbits);
  c.search_proth = g_gpu_job.sign == +1 ? 1 : 0;
  c.mont_nstep = 64 - c.nstep;
  c.mont_nstep_small = 32 - c.nstep;

  // About hit_share hits per prime: a step hits with a chance of about
  // nstep*w/(2p), w the width of [kmin, min(kmax, p)], and the
  // window has 2*span/nstep steps: window*w/(2p) in all.
  const double window = 2.0 * c.kernel_nstep;
  const double p_least = 0x1p33;
  const double p_most = 0x1p62 - 0x1p40; // room above for the candidates
  const auto share = [&](uint64_t lo, uint64_t hi, uint64_t p) {
    return hi < lo ? 0.0 : window * (static_cast<double>(hi - lo) + 1) / (2 * static_cast<double>(p));
  };
  // Hits everywhere: kmin moves up towards the top of the hits' range.
  const auto narrow = [&](uint64_t& lo, uint64_t hi, uint64_t p) {
    const double width = 2 * hit_share * static_cast<double>(p) / window;
    if (hi >= lo && static_cast<double>(hi - lo) + 1 > 2 * width) lo = hi - static_cast<uint64_t>(width) + 1;
  };
  uint64_t kmin = g_gpu_job.kmin > 0 ? g_gpu_job.kmin : 1;
  uint64_t kmax = g_gpu_job.kmax;
  uint64_t base = 0;
  if (run_member && kmax >= kmin && kmax <= row->kmax && static_cast<double>(kmin) < p_most) {
    // Primes above kmin, as small as the share allows.
    const double want = window * static_cast<double>(kmax - kmin + 1) / (2 * hit_share);
    base = static_cast<uint64_t>(std::clamp(want, std::max(p_least, static_cast<double>(kmin) + 2), p_most));
    const uint64_t hi = std::min(kmax, base);
    narrow(kmin, hi, base);
    out.run_kmax = share(kmin, hi, base) >= 0.05;
  }
  if (!out.run_kmax) {
    // The member's own row: primes from 2^min_p_bits. (The kernels' flags
    // hold for every odd p in (2^32, 2^62); the run's bound p > 2^(64 -
    // nstep) only makes a hit a divisor, and with the narrow members' kmax
    // below 2^31 it would leave a small nstep without any hit.)
    base = uint64_t{1} << std::clamp(row->min_p_bits, 33, 61);
    kmin = 1;
    kmax = std::min<uint64_t>(row->kmax, base >> row->kmax_shift);
    narrow(kmin, kmax, base);
  }
  base |= 1;
  c.kmin = kmin;
  c.kmax = kmax;
  out.kmin = kmin;
  out.kmax = kmax;

  // Primes from base up: as many with hits as without, while they last.
  uint64_t primes[batch];
  uint8_t want[batch];
  uint32_t with = 0, without = 0, filled = 0;
  uint64_t spare_p[batch];
  uint8_t spare_f[batch];
  uint32_t spares = 0;
  for (uint64_t cand = base, tried = 0; filled < batch && tried < candidates_at_most; cand += 2, ++tried) {
    if (!is_prime(cand)) continue;
    const uint8_t f = cpu_flags(t, cand);
    const bool hit = f != 0;
    if ((hit && with < batch / 2) || (!hit && without < batch / 2)) {
      primes[filled] = cand;
      want[filled++] = f;
      (hit ? with : without)++;
    } else if (spares < batch) {
      spare_p[spares] = cand;
      spare_f[spares++] = f;
    }
  }
  for (uint32_t i = 0; filled < batch && i < spares; ++i) {
    primes[filled] = spare_p[i];
    want[filled++] = spare_f[i];
  }
  // Too few primes examined: the rest repeat the first (never here, as the
  // prime gaps near 2^61 are far below the bound).
  for (uint32_t i = 0; filled < batch; ++i) {
    primes[filled] = primes[i];
    want[filled++] = want[i];
  }
  for (uint32_t i = 0; i < batch; ++i) out.flagged += want[i] != 0;
  // A known answer without a hit passes a kernel that writes nothing, one
  // without a miss a kernel that flags everything.
  if (out.flagged == 0 || out.flagged == batch) return out;

  const uint32_t blocks = self_test_blocks(w.props.multiProcessorCount);
  const uint32_t entries = blocks * batch;
  out.entries = entries;
  test_arrays a(w, entries);
  if (!a.ok) {
    out.no_memory = true;
    return out;
  }
  std::vector<uint64_t> grid_primes(entries);
  std::vector<uint8_t> grid_want(entries), got(entries);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t turn = static_cast<uint32_t>((uint64_t{b} * block_rotation) % batch);
    for (uint32_t i = 0; i < batch; ++i) {
      grid_primes[b * batch + i] = primes[(i + turn) % batch];
      grid_want[b * batch + i] = want[(i + turn) % batch];
    }
  }
  // Through the worker's page-locked buffers where they hold it.
  const bool staged = !a.own && w.host_primes && w.host_flags;
  if (staged) memcpy(w.host_primes, grid_primes.data(), entries * sizeof(uint64_t));
  rt_memcpy(a.P, staged ? w.host_primes : grid_primes.data(), entries * sizeof(uint64_t), copy_host_to_device,
            w.stream);
  gpu_fail_on_error(worker, "self-test cudaMemcpy");
  gpu_kernel_args args{a.P, a.Ps, a.K, 0, a.F, 0, c};
  rt_launch(kern_d_start_ns, blocks, args, w.stream);
  gpu_fail_on_error(worker, "self-test kernel invocation");
  for (uint32_t call = 0; call < 2; ++call) {
    args.N = c.nmin + call * c.kernel_nstep;
    args.shift = call;
    rt_launch(member, blocks, args, w.stream);
    gpu_fail_on_error(worker, "self-test kernel invocation");
  }
  rt_memcpy(staged ? w.host_flags : got.data(), a.F, entries, copy_device_to_host, w.stream);
  gpu_fail_on_error(worker, "self-test getting factors found");
  if (staged) memcpy(got.data(), w.host_flags, entries);
  for (uint32_t i = 0; i < entries; ++i) {
    if (got[i] == grid_want[i]) continue;
    if (out.mismatches++ == 0) {
      out.first_entry = i;
      out.first_p = grid_primes[i];
      out.got = got[i];
      out.want = grid_want[i];
    }
  }
  return out;
}

void self_test_device(int worker, int32_t device) {
  std::lock_guard<std::mutex> g(tested_lock);
  if (tested_devices.count(device)) return;
  gpu_kernel members[gpu_kernel_count];
  const uint32_t n = gpu_run_members(worker, members);
  for (uint32_t i = 0; i < n; ++i) {
    if (members[i] == kern_d_start_ns) continue; // runs ahead of every member's test
    const self_test_result r = self_test_member(worker, members[i]);
    if (!r.ran) continue;
    if (r.flagged == 0 || r.flagged == batch || r.no_memory) {
      // Nothing to judge the device by: not run on faith.
      fprintf(stderr,
              "%sGPU %d could not be self-tested: %s for %s. The device cannot be trusted with this run.\n",
              message_prefix(), device,
              r.no_memory ? "no device memory for the test's grid" : "no known answer with both hits and misses",
              rt_kernel_name(members[i]));
      gpu_close_device(worker);
      program_exit(status_bad_device);
    }
    if (r.mismatches == 0) continue;
    fprintf(stderr,
            "%sGPU %d failed its self-test: %s gave wrong flags for %u of %u entries (entry %u in block %u, p = "
            "%" PRIu64 ": 0x%02x instead of 0x%02x). The device cannot be trusted with this run.\n",
            message_prefix(), device, rt_kernel_name(members[i]), r.mismatches, r.entries, r.first_entry,
            r.first_entry / batch, r.first_p, r.got, r.want);
    gpu_close_device(worker);
    program_exit(status_bad_device);
  }
  tested_devices.insert(device);
}

void self_test_forget() {
  std::lock_guard<std::mutex> g(tested_lock);
  tested_devices.clear();
}
