// What the GPU engine's tests share: the sizing rules and the flag bytes
// written out here as references (threads per multiprocessor, kernel_nstep,
// the subsection table, the member choice; R(n) = -+2^-n mod p by 128-bit
// arithmetic), the recorded sleeps of the allocation retry loop, and the
// GpuEngine fixture, which prepares a case through the search layer and
// checks that no device memory is left allocated.
#pragma once
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/run_config.h"
#include "gpu/engine/appcu.h"
#include "gpu/host/host_backend.h"
#include "gpu/runtime.h"
#include "gpu/engine/self_test.h"
#include "search/search_params.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace gpu_engine_test {

// The retry loop sleeps 7 s between attempts (sleep_ms, a nanosleep loop).
// While a test asks for it, nanosleep (test_gpu_engine.cpp) only records the
// request, so that all 86 attempts run in a moment; otherwise it sleeps for real.
inline std::atomic<bool> fake_sleep{false};
inline std::mutex sleep_lock;
inline std::vector<long> sleeps_ms;

constexpr uint64_t random_seed = 0x6770756e67696e65ull;
constexpr uint64_t two_32 = uint64_t{1} << 32;

// Death tests re-run the test in a fresh process: the host backend's pool
// threads of this process would not exist in a forked child.
struct threadsafe_death_tests {
  threadsafe_death_tests() : saved(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, saved); }
  std::string saved;
};

inline uint32_t cpus() {
  gpu_device_props p{};
  host_rt_get_device_properties(&p, 0);
  return static_cast<uint32_t>(p.multiProcessorCount);
}

// ---- the rules, written out from their formulas --------------------------------------

inline uint32_t ref_threads_per_mp(uint32_t mthreads, int major, int minor) {
  if (mthreads == 0) return major == 1 && minor < 2 ? 384 : (major >= 2 ? 2048 : 768);
  if (mthreads >= 128) return mthreads / 128 * 128;
  return mthreads * 128;
}

inline uint32_t ref_kernel_nstep(uint32_t nstep, uint32_t tpm, int major, uint32_t nmin, uint32_t nmax) {
  uint64_t base = (nstep == 32 ? 196608 : 393216) / tpm;
  if (major >= 2) base *= 3;
  const uint64_t u = nstep == 32 ? 2 : 1;
  while (uint64_t{nmax - nmin} < 4 * uint64_t{nstep} * base * u && base >= 100) base /= 2;
  return static_cast<uint32_t>(nstep * base * u);
}

struct ref_table {
  uint32_t e[9];
  uint32_t cursor;
};

// Building the subsection table from its rules.
inline ref_table ref_subsections(uint32_t nmin, uint32_t nmax, uint32_t ks) {
  ref_table t{};
  t.e[8] = nmin;
  int c = 7;
  uint64_t v = nmin;
  const uint32_t w = (nmax - nmin + 8) >> 3;
  for (int j = 7; j >= 0; --j) {
    const uint64_t target = nmin + uint64_t{w} * (8 - j);
    while (v < target) v += ks;
    t.e[j] = static_cast<uint32_t>(v);
    if (v == t.e[j + 1] || (j >= 1 && v >= nmax)) {
      --c;
      for (int m = j; m <= 7; ++m) t.e[m] = t.e[m + 1];
    }
  }
  t.e[0] = nmax;
  t.cursor = static_cast<uint32_t>(c);
  return t;
}

inline gpu_kernel ref_member(uint64_t kmax, uint32_t nstep, int major) {
  if (kmax < (uint64_t{1} << 31) && nstep <= 32) {
    if (major >= 2) return nstep == 32 ? kern_d_check_more_ns_32_fermi : kern_d_check_more_ns_small_kmax_fermi;
    if (kmax < (uint64_t{1} << 24)) return nstep == 32 ? kern_d_check_more_ns_32_24 : kern_d_check_more_ns_24;
    return nstep == 32 ? kern_d_check_more_ns_32 : kern_d_check_more_ns_small_kmax;
  }
  return kern_d_check_more_ns;
}

inline const char* member_name(gpu_kernel k) {
  static const char* names[] = {"d_start_ns",         "d_check_more_ns",       "d_check_more_ns_small_kmax",
                                "d_check_more_ns_32", "d_check_more_ns_24",    "d_check_more_ns_32_24",
                                "d_check_more_ns_small_kmax_fermi",            "d_check_more_ns_32_fermi"};
  return names[k];
}

// floor(log2 n), r0 = 2^(64 - t) with t the six highest bits, bbits = L - 6.
struct start_values {
  uint64_t r0;
  int32_t bbits;
};
inline start_values ref_start(uint32_t nmin) {
  const int l = std::bit_width(nmin) - 1;
  return {uint64_t{1} << (64 - (nmin >> (l - 5))), l - 6};
}

// The set-up's nstep: the least s >= 1 with kmax*2^s >= pmin.
inline uint32_t setup_nstep(uint64_t kmax, uint64_t pmin) {
  uint32_t s = 1;
  while (s < 62 && (static_cast<unsigned __int128>(kmax) << s) < pmin) ++s;
  return s;
}

// nstep after gpu_prepare_params (when it does not end the run).
inline uint32_t final_nstep(uint32_t s, uint32_t nmin, uint32_t nmax, uint64_t pmin) {
  if (s > nmax - nmin + 1) s = nmax - nmin + 1;
  if (s < 64 && (uint64_t{1} << (64 - s)) > pmin) return 1; // no step fits: every n on its own
  if (s >= 32 && s <= 47 && pmin >= two_32) s = 32;
  return s;
}

// ---- reference flags ------------------------------------------------------------

inline uint64_t ref_residue(uint64_t p, uint32_t n, int sign) {
  const uint64_t r = ref_powmod((p + 1) / 2, n, p);
  return sign > 0 ? p - r : r;
}

struct walk_params {
  uint64_t kmin, kmax;
  uint32_t nmin, nmax, nstep, kernel_nstep;
  int sign;
  bool generic; // no end test
  uint32_t table[9];
  uint32_t cursor;
};

// The flag byte by the kernels' rule, step by step.
inline uint8_t step_flag(const walk_params& w, uint64_t p) {
  const uint64_t down = ref_powmod((p + 1) / 2, w.nstep, p); // 2^-nstep
  uint64_t r = ref_residue(p, w.nmin, w.sign);
  uint32_t f = 0;
  uint32_t c = w.cursor;
  uint32_t n = w.nmin;
  for (uint64_t N = w.nmin; N < w.nmax; N += w.kernel_nstep) {
    if (N >= w.table[c]) {
      f <<= 1;
      --c;
    }
    const uint64_t end = std::min<uint64_t>(N + w.kernel_nstep, w.nmax);
    for (; n < end; n += w.nstep) {
      const uint32_t t = static_cast<uint32_t>(std::countr_zero(r));
      const uint64_t q = r >> t;
      if (t < w.nstep && q >= w.kmin && q <= w.kmax && (w.generic || n + t < end)) f |= 1;
      r = ref_mulmod(r, down, p);
    }
    f &= 0xFF;
  }
  return static_cast<uint8_t>(f);
}

// The flag byte as "some odd k in [kmin, kmax] and n of subsection j with
// p | k*2^n + sign": valid when kmax*2^(nstep-1) < p. The generic member's
// last step may reach past nmax, into bit 0.
inline uint8_t exists_flag(const walk_params& w, uint64_t p) {
  uint32_t last = w.nmin;
  while (last + w.nstep < w.nmax) last += w.nstep;
  const uint32_t limit = w.generic ? last + w.nstep : w.nmax;
  const uint64_t half = (p + 1) / 2;
  uint64_t r = ref_residue(p, w.nmin, w.sign);
  uint8_t f = 0;
  for (uint32_t n = w.nmin; n < limit; ++n) {
    if ((r & 1) && r >= w.kmin && r <= w.kmax) {
      // k = r: check the division directly once more.
      const uint64_t kn = ref_mulmod(r, ref_powmod(2, n, p), p);
      EXPECT_EQ((kn + (w.sign > 0 ? 1 : p - 1)) % p, 0u) << "p=" << p << " k=" << r << " n=" << n;
      uint32_t j = 0;
      while (j < w.cursor && n < w.table[j + 1]) ++j;
      f |= static_cast<uint8_t>(1u << j);
    }
    r = ref_mulmod(r, half, p);
  }
  return f;
}

// ---- the engine set-up ----------------------------------------------------------

struct engine_case {
  const char* what;
  int major, minor;
  uint32_t mthreads;
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
  int sign;
  uint64_t pmin;
  uint32_t nstep; // 0: the set-up's choice
};

class GpuEngine : public testing::Test {
protected:
  void SetUp() override {
    if (!rt_device_is_host()) GTEST_SKIP() << "a GPU is present: these tests drive the host backend";
    host_test_reset_device();
    host_test_set_resident_threads(0);
    rt_get_last_error();
    host_test_set_device(-1, 0, 0);
    host_test_fail_allocations(0, 0);
    host_test_log_launches(false);
    live_before = host_test_live_allocations();
    fake_sleep = false;
    sleeps_ms.clear();
  }
  void TearDown() override {
    for (int w = 0; w < opened_workers; ++w) gpu_close_device(w);
    release_records();
    fake_sleep = false;
    host_test_set_device(-1, 0, 0);
    host_test_fail_allocations(0, 0);
    host_test_log_launches(false);
    host_test_fault_member(-1);
    host_test_reset_device();
    host_test_set_resident_threads(0);
    rt_get_last_error();
    if (!IsSkipped()) {
      EXPECT_EQ(host_test_live_allocations(), live_before) << "device memory left allocated";
    }
  }

  // g_config and g_search for the case, then gpu_prepare_params through the
  // search layer (which hands the engine its job); returns its standard
  // output.
  std::string prepare(const engine_case& c, int workers = 1) {
    g_config = run_config{};
    g_search = search_params{};
    g_config.pmin = c.pmin;
    g_config.p_start = c.pmin + 2; // a resumed run: the retry loop may wait
    g_config.nthreads = workers;
    g_search.kmin = c.kmin;
    g_search.kmax = c.kmax;
    g_search.nmin = c.nmin;
    g_search.nmax = c.nmax;
    g_search.sign = c.sign;
    g_search.nstep = g_search.setup_nstep = c.nstep ? c.nstep : setup_nstep(c.kmax, c.pmin);
    host_test_set_device(c.major, c.minor, 0);
    for (int w = 0; w < opened_workers; ++w) gpu_close_device(w);
    release_records();
    testing::internal::CaptureStdout();
    search_prepare_engine();
    opened_workers = workers;
    return testing::internal::GetCapturedStdout();
  }
  // The records live for the whole run in the program; here each test's
  // preparation replaces the last one's.
  static void release_records() {
    free(g_gpu_workers);
    g_gpu_workers = nullptr;
  }

  // gpu_open_device with its standard error.
  uint32_t open(int32_t device, int worker, uint32_t mthreads, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    const uint32_t len = gpu_open_device(device, worker, mthreads);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return len;
  }

  walk_params walk_of(int worker) const {
    const gpu_worker& w = g_gpu_workers[worker];
    walk_params p{g_search.kmin, g_search.kmax, g_search.nmin, g_search.nmax, g_search.nstep, w.kernel_nstep,
                  g_search.sign,
                  !g_gpu.short_range && ref_member(g_search.kmax, g_search.nstep, w.props.major) == kern_d_check_more_ns,
                  {}, w.n_subsection_cursor};
    std::copy(w.n_subsection_start, w.n_subsection_start + 9, p.table);
    return p;
  }

  std::vector<uint8_t> run_batch(const std::vector<uint64_t>& primes, int worker = 0) {
    std::vector<uint8_t> flags(primes.size(), 0xEE);
    gpu_sieve_batch(primes.data(), static_cast<uint32_t>(primes.size()), worker);
    gpu_collect_flags(worker, flags.data(), static_cast<uint32_t>(primes.size()));
    return flags;
  }

  size_t live_before = 0;
  int opened_workers = 0;
};

// Prints the device allocations still live when the process ends.
inline void report_live_at_exit() {
  atexit([] { fprintf(stderr, "live=%zu\n", host_test_live_allocations()); });
}

// The case most tests open: a GPU of capability -1 (the host device's own).
inline const engine_case basic{"basic", -1, 0, 1, 1, (1 << 20) - 1, 100, 20000, 1, uint64_t{1} << 44, 0};

} // namespace gpu_engine_test
