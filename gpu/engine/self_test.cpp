// The device self-test. The known answer: for each prime p of the batch and
// each step n of the two calls [nmin, nmin + span) and [nmin + span, nmax),
// R(n) = -2^-n mod p (Proth) or 2^-n mod p (Riesel) by square-and-multiply
// with 128-bit products; a hit is R(n) = q*2^t with t < nstep and q in
// [kmin, kmax] (and n + t below the call's end for the members that test
// it). The second call starts a new subsection, so a flag byte is
// (hits of call 1) << 1 | (hits of call 2). The primes are chosen from
// 2^min_p_bits up so that about half of them have hits: a prime with a hit
// divides q*2^(n+t) + sign, a factor planted in the batch's window.
#include "gpu/engine/self_test.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/util.h"
#include "gpu/engine/appcu.h"
#include "gpu/kernels/kernels.h"

namespace {

constexpr uint32_t batch = gpu_threads_per_block; // one block
constexpr uint32_t steps_per_call = 256;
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

void write_all(const kv_constants& c, gpu_stream s) {
  rt_memcpy_to_symbol(sym_d_kmax, &c.kmax, sizeof c.kmax, s);
  rt_memcpy_to_symbol(sym_d_kmin, &c.kmin, sizeof c.kmin, s);
  rt_memcpy_to_symbol(sym_d_nmin, &c.nmin, sizeof c.nmin, s);
  rt_memcpy_to_symbol(sym_d_nmax, &c.nmax, sizeof c.nmax, s);
  rt_memcpy_to_symbol(sym_d_nstep, &c.nstep, sizeof c.nstep, s);
  rt_memcpy_to_symbol(sym_d_kernel_nstep, &c.kernel_nstep, sizeof c.kernel_nstep, s);
  rt_memcpy_to_symbol(sym_d_search_proth, &c.search_proth, sizeof c.search_proth, s);
  rt_memcpy_to_symbol(sym_d_bbits, &c.bbits, sizeof c.bbits, s);
  rt_memcpy_to_symbol(sym_d_mont_nstep, &c.mont_nstep, sizeof c.mont_nstep, s);
  rt_memcpy_to_symbol(sym_d_mont_nstep_small, &c.mont_nstep_small, sizeof c.mont_nstep_small, s);
  rt_memcpy_to_symbol(sym_d_r0, &c.r0, sizeof c.r0, s);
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

self_test_result self_test_member(int worker, gpu_kernel member) {
  self_test_result out;
  const self_test_row* row = self_test_row_of(member);
  if (!row) return out;
  out.ran = true;
  gpu_worker& w = g_gpu_workers[worker];
  const kv_kernel::member_traits tr = kv_kernel::traits_of(member);

  test_setup t{};
  kv_constants& c = t.c;
  t.end_test = tr.end_test;
  c.nstep = tr.two_steps ? 32 : member == kern_d_check_short_ns ? 1 : g_gpu_job.nstep;
  if (c.nstep == 0 || c.nstep > 63) c.nstep = 32;
  c.kernel_nstep = steps_per_call * c.nstep; // a multiple of 64 for the two-step members
  // The run's nmin where the window fits below 2^32, so that d_start_ns runs
  // with the run's start values.
  c.nmin = g_gpu_job.nmin <= UINT32_MAX - 2 * c.kernel_nstep && g_gpu_job.nmin >= 64 ? g_gpu_job.nmin : 1u << 31;
  c.nmax = c.nmin + 2 * c.kernel_nstep;
  gpu_start_values(c.nmin, &c.r0, &c.bbits);
  c.search_proth = g_gpu_job.sign == +1 ? 1 : 0;
  c.mont_nstep = 64 - c.nstep;
  c.mont_nstep_small = 32 - c.nstep;
  // p of at least 2^(64 - nstep), as for the run.
  const int p_bits = std::max(row->min_p_bits, 65 - static_cast<int>(c.nstep));
  const uint64_t base = uint64_t{1} << std::min(p_bits, 61);
  c.kmin = 1;
  c.kmax = std::min<uint64_t>(row->kmax, base >> row->kmax_shift);

  // Primes from base up: as many with hits as without, while they last.
  uint64_t primes[batch];
  uint8_t want[batch];
  uint32_t with = 0, without = 0, filled = 0;
  uint64_t spare_p[batch];
  uint8_t spare_f[batch];
  uint32_t spares = 0;
  for (uint64_t cand = base + 1, tried = 0; filled < batch && tried < candidates_at_most; cand += 2, ++tried) {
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

  write_all(c, w.stream);
  memcpy(w.host_primes, primes, sizeof primes);
  rt_memcpy(w.P, w.host_primes, sizeof primes, copy_host_to_device, w.stream);
  gpu_fail_on_error(worker, "self-test cudaMemcpy");
  gpu_kernel_args args{w.P, w.Ps, w.K, 0, w.factor_found_arr, 0};
  rt_launch(kern_d_start_ns, 1, args, w.stream);
  gpu_fail_on_error(worker, "self-test kernel invocation");
  for (uint32_t call = 0; call < 2; ++call) {
    args.N = c.nmin + call * c.kernel_nstep;
    args.shift = call;
    rt_launch(member, 1, args, w.stream);
    gpu_fail_on_error(worker, "self-test kernel invocation");
  }
  uint8_t got[batch];
  rt_memcpy(w.host_flags, w.factor_found_arr, sizeof got, copy_device_to_host, w.stream);
  gpu_fail_on_error(worker, "self-test getting factors found");
  memcpy(got, w.host_flags, sizeof got);
  for (uint32_t i = 0; i < batch; ++i) {
    if (got[i] == want[i]) continue;
    if (out.mismatches++ == 0) {
      out.first_p = primes[i];
      out.got = got[i];
      out.want = want[i];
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
    if (!r.ran || r.mismatches == 0) continue;
    fprintf(stderr,
            "%sGPU %d failed its self-test: %s gave wrong flags for %u of %u primes (p = %" PRIu64
            ": 0x%02x instead of 0x%02x). The device cannot be trusted with this run.\n",
            message_prefix(), device, rt_kernel_name(members[i]), r.mismatches, batch, r.first_p, r.got, r.want);
    gpu_close_device(worker);
    program_exit(status_bad_device);
  }
  tested_devices.insert(device);
}

void self_test_forget() {
  std::lock_guard<std::mutex> g(tested_lock);
  tested_devices.clear();
}
