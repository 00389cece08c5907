// The GPU engine's host side on the host backend: the sizing rules (threads
// per multiprocessor, kernel_nstep, the subsection table, the member choice)
// against the formulas and examples of Parts 4.2 to 4.5; gpu_prepare_params
// with its messages and refusals; gpu_open_device with its messages, the
// memory check and the allocation retry loop (host_test_fail_allocations,
// sleeps taken over below); the constants a launch sees; the launch walk of a
// batch (host_test_log_launches); and the flag bytes of whole batches against
// a reference computed here from R(n) = -+2^-n mod p by 128-bit arithmetic:
// bit j of a prime's byte is set exactly when a step of subsection j meets an
// R(n) whose odd part q lies in [kmin, kmax] with t = trailing zeros < nstep
// (and n + t below the call's end, except in the generic member). In the
// parameter sets the set-up can produce (kmax*2^(nstep-1) < pmin) that is the
// same as: some odd k in range and n in subsection j have p | k*2^n + sign.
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

// ---- sleeps ---------------------------------------------------------------------
// The retry loop sleeps 7 s between attempts (sleep_ms, a nanosleep loop).
// While a test asks for it, nanosleep only records the request, so that all
// 86 attempts run in a moment; otherwise it sleeps for real.
namespace {
std::atomic<bool> fake_sleep{false};
std::mutex sleep_lock;
std::vector<long> sleeps_ms;
} // namespace

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (fake_sleep.load()) {
    std::lock_guard<std::mutex> g(sleep_lock);
    sleeps_ms.push_back(static_cast<long>(req->tv_sec) * 1000 + req->tv_nsec / 1000000);
    return 0;
  }
  return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

namespace {

constexpr uint64_t random_seed = 0x6770756e67696e65ull;
constexpr uint64_t two_32 = uint64_t{1} << 32;

// Death tests re-run the test in a fresh process: the host backend's pool
// threads of this process would not exist in a forked child.
struct threadsafe_death_tests {
  threadsafe_death_tests() : saved(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, saved); }
  std::string saved;
};

uint32_t cpus() {
  gpu_device_props p{};
  host_rt_get_device_properties(&p, 0);
  return static_cast<uint32_t>(p.multiProcessorCount);
}

// ---- the rules, written out from Parts 4.2 and 4.3 ----------------------------------

uint32_t ref_threads_per_mp(uint32_t mthreads, int major, int minor) {
  if (mthreads == 0) return major == 1 && minor < 2 ? 384 : (major >= 2 ? 2048 : 768);
  if (mthreads >= 128) return mthreads / 128 * 128;
  return mthreads * 128;
}

uint32_t ref_kernel_nstep(uint32_t nstep, uint32_t tpm, int major, uint32_t nmin, uint32_t nmax) {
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
ref_table ref_subsections(uint32_t nmin, uint32_t nmax, uint32_t ks) {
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

gpu_kernel ref_member(uint64_t kmax, uint32_t nstep, int major) {
  if (kmax < (uint64_t{1} << 31) && nstep <= 32) {
    if (major >= 2) return nstep == 32 ? kern_d_check_more_ns_32_fermi : kern_d_check_more_ns_small_kmax_fermi;
    if (kmax < (uint64_t{1} << 24)) return nstep == 32 ? kern_d_check_more_ns_32_24 : kern_d_check_more_ns_24;
    return nstep == 32 ? kern_d_check_more_ns_32 : kern_d_check_more_ns_small_kmax;
  }
  return kern_d_check_more_ns;
}

const char* member_name(gpu_kernel k) {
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
start_values ref_start(uint32_t nmin) {
  const int l = std::bit_width(nmin) - 1;
  return {uint64_t{1} << (64 - (nmin >> (l - 5))), l - 6};
}

// The set-up's nstep: the least s >= 1 with kmax*2^s >= pmin.
uint32_t setup_nstep(uint64_t kmax, uint64_t pmin) {
  uint32_t s = 1;
  while (s < 62 && (static_cast<unsigned __int128>(kmax) << s) < pmin) ++s;
  return s;
}

// nstep after gpu_prepare_params (when it does not end the run).
uint32_t final_nstep(uint32_t s, uint32_t nmin, uint32_t nmax, uint64_t pmin) {
  if (s > nmax - nmin + 1) s = nmax - nmin + 1;
  if (s < 64 && (uint64_t{1} << (64 - s)) > pmin) return 1; // no step fits: every n on its own
  if (s >= 32 && s <= 47 && pmin >= two_32) s = 32;
  return s;
}

// ---- reference flags ------------------------------------------------------------

uint64_t ref_residue(uint64_t p, uint32_t n, int sign) {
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
uint8_t step_flag(const walk_params& w, uint64_t p) {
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
uint8_t exists_flag(const walk_params& w, uint64_t p) {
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
    if (rt_using_cuda()) GTEST_SKIP() << "a CUDA device is present: these tests drive the host backend";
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
    rt_get_last_error();
    if (!IsSkipped()) {
      EXPECT_EQ(host_test_live_allocations(), live_before) << "device memory left allocated";
    }
  }

  // g_config and g_search for the case, then gpu_prepare_params through the
  // search layer (which hands the engine its job); returns its
  // standard output.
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

// ---- rules -------------------------------------------------------------------------

TEST(EngineRules, ThreadsPerMultiprocessor) {
  // The sizing step and its edge cases.
  const struct {
    uint32_t mthreads;
    int major, minor;
    uint32_t want;
  } rows[] = {{0, 1, 0, 384},   {0, 1, 1, 384},   {0, 1, 2, 768},    {0, 1, 3, 768},      {0, 2, 0, 2048},
              {0, 3, 5, 2048},  {0, 9999, 0, 2048}, {1, 1, 1, 128},  {1, 2, 0, 128},      {2, 1, 3, 256},
              {127, 2, 0, 16256}, {128, 1, 1, 128}, {200, 1, 1, 128}, {255, 2, 0, 128},   {256, 2, 0, 256},
              {383, 1, 3, 256}, {384, 1, 3, 384},   {1000, 2, 0, 896}, {2048, 1, 0, 2048}, {0x80000000u, 2, 0, 0x80000000u}};
  for (const auto& r : rows)
    EXPECT_EQ(gpu_threads_per_mp(r.mthreads, r.major, r.minor), r.want)
        << "mthreads " << r.mthreads << " on " << r.major << "." << r.minor;
}

TEST(EngineRules, KernelNstepExamples) {
  // The examples with a wide n range, and the shrinking ones.
  const struct {
    uint32_t nstep, tpm;
    int major;
    uint32_t nmin, nmax, want;
  } rows[] = {
      {30, 384, 1, 100, 100 + 10000000, 30720},  // 1.1, base 1024
      {32, 768, 1, 100, 100 + 10000000, 16384},  // 1.3, base 256, u 2
      {20, 2048, 2, 100, 100 + 10000000, 11520}, // 2.0, base 576
      {20, 384, 1, 1000, 5000, 1280},            // base 1024 halves down to 64
      {20, 384, 1, 1000, 41000, 5120},           // stops at 256
      {20, 384, 1, 1000, 1000, 1280},            // an empty range: base 64
  };
  for (const auto& r : rows) {
    EXPECT_EQ(gpu_kernel_nstep(r.nstep, r.tpm, r.major, r.nmin, r.nmax), r.want)
        << "nstep " << r.nstep << " tpm " << r.tpm << " major " << r.major << " range " << r.nmax - r.nmin;
  }
}

TEST(EngineRules, KernelNstepAgreesWithTheRule) {
  std::mt19937_64 rng(random_seed);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t nstep = 1 + static_cast<uint32_t>(rng() % 62);
    const uint32_t tpm = 128 * (1 + static_cast<uint32_t>(rng() % 24));
    const int major = 1 + static_cast<int>(rng() % 3);
    const uint32_t nmin = 64 + static_cast<uint32_t>(rng() % 100000);
    const uint32_t nmax = nmin + static_cast<uint32_t>(rng() >> (40 + rng() % 24));
    const uint32_t got = gpu_kernel_nstep(nstep, tpm, major, nmin, nmax);
    ASSERT_EQ(got, ref_kernel_nstep(nstep, tpm, major, nmin, nmax))
        << "nstep " << nstep << " tpm " << tpm << " major " << major << " nmin " << nmin << " nmax " << nmax;
    ASSERT_EQ(got % nstep, 0u);
  }
}

TEST(EngineRules, SubsectionTableExamples) {
  // The subsection table's examples: (nmin, nmax, kernel_nstep) -> entries 0..8, cursor.
  const struct {
    uint32_t nmin, nmax, ks;
    uint32_t want[9];
    uint32_t cursor;
  } rows[] = {
      {100, 1000, 50, {1000, 900, 800, 700, 600, 450, 350, 250, 100}, 7},
      {100, 900, 100, {900, 800, 700, 600, 500, 400, 300, 100, 100}, 6},
      {100, 200, 50, {200, 150, 100, 100, 100, 100, 100, 100, 100}, 1},
      {1000, 2000, 32768, {2000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 0},
      {64, 64, 20, {64, 64, 64, 64, 64, 64, 64, 64, 64}, 0},
  };
  for (const auto& r : rows) {
    uint32_t table[9];
    testing::internal::CaptureStderr();
    const uint32_t c = gpu_build_subsections(r.nmin, r.nmax, r.ks, table);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c, r.cursor) << r.nmin << ".." << r.nmax << " by " << r.ks;
    for (int j = 0; j < 9; ++j) EXPECT_EQ(table[j], r.want[j]) << "entry " << j << " of " << r.nmin << ".." << r.nmax << " by " << r.ks;
  }
}

TEST(EngineRules, SubsectionTableInvariants) {
  std::mt19937_64 rng(random_seed + 1);
  testing::internal::CaptureStderr(); // the warning is never due
  for (int i = 0; i < 50000; ++i) {
    const uint32_t nmin = 64 + static_cast<uint32_t>(rng() % 2000000);
    const uint32_t len = static_cast<uint32_t>(rng() >> (44 + rng() % 20));
    const uint32_t nmax = nmin + len;
    const uint32_t ks = 1 + static_cast<uint32_t>(rng() >> (48 + rng() % 16));
    uint32_t table[9];
    const uint32_t c = gpu_build_subsections(nmin, nmax, ks, table);
    const ref_table want = ref_subsections(nmin, nmax, ks);
    ASSERT_EQ(c, want.cursor) << nmin << ".." << nmax << " by " << ks;
    for (int j = 0; j < 9; ++j) ASSERT_EQ(table[j], want.e[j]) << "entry " << j;
    // The subsection table's layout.
    ASSERT_LE(c, 7u);
    ASSERT_EQ(table[0], nmax);
    for (uint32_t j = c + 1; j <= 8; ++j) ASSERT_EQ(table[j], nmin) << "entry " << j;
    for (uint32_t j = 1; j <= c; ++j) {
      ASSERT_GT(table[j], nmin);
      ASSERT_LT(table[j], nmax);
      ASSERT_EQ((table[j] - nmin) % ks, 0u);
      if (j < c) {
        ASSERT_GT(table[j], table[j + 1]);
      }
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EngineRules, MemberChoice) {
  // The launch loop's rule and edge cases.
  const uint64_t k31 = uint64_t{1} << 31, k24 = uint64_t{1} << 24;
  const struct {
    uint64_t kmax;
    uint32_t nstep;
    int major;
    gpu_kernel want;
  } rows[] = {
      {k31 - 1, 32, 1, kern_d_check_more_ns_32},       {k31, 32, 1, kern_d_check_more_ns},
      {k24 - 1, 20, 1, kern_d_check_more_ns_24},       {k24 - 1, 20, 2, kern_d_check_more_ns_small_kmax_fermi},
      {k24 - 1, 32, 1, kern_d_check_more_ns_32_24},    {k24, 32, 1, kern_d_check_more_ns_32},
      {k24, 31, 1, kern_d_check_more_ns_small_kmax},   {k31 - 1, 31, 3, kern_d_check_more_ns_small_kmax_fermi},
      {k31 - 1, 32, 2, kern_d_check_more_ns_32_fermi}, {1000, 48, 1, kern_d_check_more_ns},
      {1000, 48, 2, kern_d_check_more_ns},             {1000, 33, 2, kern_d_check_more_ns},
      {uint64_t{1} << 40, 10, 2, kern_d_check_more_ns}, {1, 1, 1, kern_d_check_more_ns_24},
  };
  for (const auto& r : rows)
    EXPECT_EQ(gpu_choose_member(r.kmax, r.nstep, r.major), r.want)
        << "kmax " << r.kmax << " nstep " << r.nstep << " major " << r.major << ": want " << member_name(r.want);
}

// ---- gpu_prepare_params ----------------------------------------------------------------

TEST_F(GpuEngine, PrepareParamsValuesAndMessages) {
  const uint64_t p40 = uint64_t{1} << 40;
  const char* const short_line = "Short n range: nstep changed to 1, each n tested (d_check_short_ns)\n";
  const struct {
    engine_case c;
    uint32_t nstep;
    uint64_t r0;
    int32_t bbits;
    const char* out;
  } rows[] = {
      // nstep 40 and pmin 2^50: lowered to 32 with a message.
      {{"nstep 40", 2, 0, 0, 1, 1025, 100, 20000, 1, uint64_t{1} << 50, 0}, 32, uint64_t{1} << 14, 0, "nstep changed to 32\n"},
      {{"set-up nstep 40, pmin 2^40", 2, 0, 0, 1, 1, 100, 20000, 1, p40, 40}, 32, uint64_t{1} << 14, 0, "nstep changed to 32\n"},
      // 48 stays.
      {{"nstep 48", 2, 0, 0, 1, 2049, 64, 3000, 1, uint64_t{1} << 59, 0}, 48, uint64_t{1} << 32, 0, "Didn't change nstep from 48\n"},
      // 32 with pmin >= 2^32: nothing printed.
      {{"nstep 32", 2, 0, 0, 1, 1, 64, 3000, -1, two_32 + 1, 32}, 32, uint64_t{1} << 32, 0, ""},
      // nstep 40 with pmin 2^30 (the device set-up refuses it later).
      {{"pmin 2^30", 2, 0, 0, 1, 1, 100, 20000, 1, uint64_t{1} << 30, 40}, 40, uint64_t{1} << 14, 0, "Didn't change nstep from 40\n"},
      // nstep above the n range plus one is lowered to it.
      {{"short range", 2, 0, 0, 1, 1, 100, 140, 1, uint64_t{1} << 40, 45}, 32, uint64_t{1} << 14, 0, "nstep changed to 32\n"},
      {{"short range 2", 2, 0, 0, 1, 3, 1000, 1029, 1, uint64_t{1} << 40, 45}, 30, 4, 3, "Didn't change nstep from 30\n"},
      {{"nstep 24", 2, 0, 0, 1, (1 << 20) - 1, 100, 2000, 1, uint64_t{1} << 43, 0}, 24, uint64_t{1} << 14, 0, "Didn't change nstep from 24\n"},
      // nmin 2^31-1: t 63, r0 2, bbits 24.
      {{"nmin 2^31-1", 2, 0, 0, 1, 1, 0x7FFFFFFF, 0x7FFFFFFF, 1, uint64_t{1} << 63, 1}, 1, 2, 24, "Didn't change nstep from 1\n"},
      {{"nmin 65", 2, 0, 0, 1, 1, 65, 1000, 1, uint64_t{1} << 40, 33}, 32, uint64_t{1} << 32, 0, "nstep changed to 32\n"},
      {{"nmin 127", 2, 0, 0, 1, 1, 127, 1000, 1, uint64_t{1} << 40, 33}, 32, uint64_t{1} << 1, 0, "nstep changed to 32\n"},
      {{"nmin 128", 2, 0, 0, 1, 1, 128, 1000, 1, uint64_t{1} << 40, 33}, 32, uint64_t{1} << 32, 1, "nstep changed to 32\n"},
      {{"nmin 1000", 2, 0, 0, 1, 1, 1000, 3000, 1, uint64_t{1} << 40, 33}, 32, uint64_t{1} << 2, 3, "nstep changed to 32\n"},
      // No step fits: nstep 1 and the short-range member. 100..110 with
      // nstep 40 is lowered to 11, and 2^53 > 2^40; nstep 21 needs pmin
      // 2^43; nmin = nmax lowers nstep to 1.
      {{"range 100..110", 2, 0, 0, 1, 1, 100, 110, 1, uint64_t{1} << 40, 40}, 1, uint64_t{1} << 14, 0, short_line},
      {{"2^(64-21) > 2^40", 2, 0, 0, 1, (1 << 20) - 1, 100, 2000, 1, uint64_t{1} << 40, 0}, 1, uint64_t{1} << 14, 0,
       short_line},
      {{"nmin = nmax", 2, 0, 0, 1, 1000, 2000, 2000, 1, uint64_t{1} << 40, 31}, 1, uint64_t{1} << 2, 4, short_line},
      {{"one n, k to 2^31", 2, 0, 0, 1, uint64_t{1} << 31, 5000, 5001, 1, uint64_t{1} << 40, 0}, 1, uint64_t{1} << 25, 6,
       short_line},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c.what);
    const std::string out = prepare(r.c);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(g_search.nstep, r.nstep);
    EXPECT_EQ(g_search.nstep, final_nstep(g_search.setup_nstep, r.c.nmin, r.c.nmax, r.c.pmin));
    EXPECT_EQ(g_gpu.short_range, r.out == std::string(short_line));
    EXPECT_EQ(g_gpu.r0, r.r0);
    EXPECT_EQ(g_gpu.bbits, r.bbits);
    EXPECT_EQ(g_gpu.r0, ref_start(r.c.nmin).r0);
    EXPECT_EQ(g_gpu.bbits, ref_start(r.c.nmin).bbits);
    // The set-up's value is kept.
    EXPECT_EQ(g_search.setup_nstep, r.c.nstep ? r.c.nstep : setup_nstep(r.c.kmax, r.c.pmin));
    ASSERT_NE(g_gpu_workers, nullptr);
    EXPECT_EQ(g_gpu_workers[0].P, nullptr);
    EXPECT_EQ(g_gpu_workers[0].batch_length, 0u);
  }
}

TEST_F(GpuEngine, PrepareParamsRefusals) {
  threadsafe_death_tests style;
  const struct {
    engine_case c;
    const char* err;
  } rows[] = {
      // A short range keeps the nmin test.
      {{"one n at 63", 2, 0, 0, 1, 1, 63, 64, 1, uint64_t{1} << 40, 0}, "Error: nmin too small at 63 (must be at least 64).\n"},
      {{"nmin 63", 2, 0, 0, 1, 1, 63, 2000, 1, uint64_t{1} << 40, 33}, "Error: nmin too small at 63 (must be at least 64).\n"},
      {{"nmin 1", 2, 0, 0, 1, 1, 1, 2000, 1, uint64_t{1} << 40, 33}, "Error: nmin too small at 1 (must be at least 64).\n"},
      {{"nmin 0", 2, 0, 0, 1, 1, 0, 2000, 1, uint64_t{1} << 40, 33}, "Error: nmin too small at 0 (must be at least 64).\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c.what);
    EXPECT_EXIT(prepare(r.c), testing::ExitedWithCode(256 - 178), regex_literal(r.err));
  }
  // nmin 64 passes.
  const engine_case ok{"nmin 64", 2, 0, 0, 1, 1, 64, 2000, 1, uint64_t{1} << 40, 33};
  prepare(ok);
  EXPECT_EQ(g_gpu.r0, uint64_t{1} << 32);
  EXPECT_EQ(g_gpu.bbits, 0);
}

// ---- gpu_open_device ----------------------------------------------------------------

const engine_case basic{"basic", -1, 0, 1, 1, (1 << 20) - 1, 100, 20000, 1, uint64_t{1} << 44, 0};

TEST_F(GpuEngine, OpenReportsTheDevice) {
  prepare(basic);
  std::string err;
  const uint32_t len = open(0, 0, 1, &err);
  gpu_device_props props{};
  host_rt_get_device_properties(&props, 0);
  EXPECT_EQ(err, std::string("Detected GPU 0: ") + props.name + "\nDetected compute capability: 2.0\nDetected " +
                     std::to_string(cpus()) + " multiprocessors.\n");
  EXPECT_EQ(len, 128 * cpus());
  const gpu_worker& w = g_gpu_workers[0];
  EXPECT_EQ(w.batch_length, len);
  EXPECT_TRUE(w.blocking_sync);
  EXPECT_STREQ(w.props.name, props.name);
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
  EXPECT_EQ(rt_get_last_error(), 0);
}

TEST_F(GpuEngine, DevicesOtherThanZeroAreNotComputeCapable) {
  engine_case c = basic;
  prepare(c, 3);
  for (int device : {1, 2, 7, -1}) {
    std::string err;
    EXPECT_EQ(open(device, device == 7 ? 2 : 1, 0, &err), 0u) << "device " << device;
    EXPECT_EQ(err, "GPU " + std::to_string(device) + " not compute-capable.\n");
    EXPECT_EQ(host_test_live_allocations(), live_before);
    rt_get_last_error();
  }
  // The properties come first: a refused device does not reach the pmin test.
  g_config.pmin = two_32;
  EXPECT_EQ(open(1, 1, 0), 0u);
}

TEST_F(GpuEngine, PminMustExceed2To32) {
  threadsafe_death_tests style;
  engine_case c{"pmin 2^32", 2, 0, 1, 1, 1, 64, 3000, 1, two_32, 33};
  prepare(c);
  EXPECT_EXIT(gpu_open_device(0, 0, 1), testing::ExitedWithCode(256 - 178), regex_literal("Error: PMin is too small, <= 2^32!\n"));
  c.pmin = two_32 + 1;
  prepare(c);
  EXPECT_EQ(open(0, 0, 1), 128 * cpus());
}

TEST_F(GpuEngine, EmulatorIsRefused) {
  threadsafe_death_tests style;
  engine_case c = basic;
  c.major = 9999;
  c.minor = 9999;
  prepare(c);
  EXPECT_EXIT(gpu_open_device(0, 0, 1), testing::ExitedWithCode(256 - 150),
              regex_literal("Detected compute capability: 9999.9999\nDetected emulator!  We can't use that!\n"));
  // 9999.0 is not the emulator.
  c.minor = 0;
  prepare(c);
  std::string err;
  EXPECT_EQ(open(0, 0, 1, &err), 128 * cpus());
  EXPECT_NE(err.find("Detected compute capability: 9999.0\n"), std::string::npos) << err;
}

TEST_F(GpuEngine, BatchLengthFollowsCapabilityAndMthreads) {
  const struct {
    int major, minor;
    uint32_t mthreads, tpm;
  } rows[] = {{1, 0, 0, 384},   {1, 1, 0, 384}, {1, 2, 0, 768}, {1, 3, 0, 768}, {2, 0, 0, 2048}, {3, 5, 0, 2048},
              {1, 1, 1, 128},   {2, 0, 3, 384}, {1, 3, 200, 128}, {1, 3, 383, 256}, {2, 1, 384, 384}};
  for (const auto& r : rows) {
    engine_case c = basic;
    c.major = r.major;
    c.minor = r.minor;
    prepare(c);
    std::string err;
    const uint32_t len = open(0, 0, r.mthreads, &err);
    EXPECT_EQ(len, r.tpm * cpus()) << r.major << "." << r.minor << " mthreads " << r.mthreads;
    EXPECT_EQ(len % 128, 0u);
    EXPECT_NE(err.find("Detected compute capability: " + std::to_string(r.major) + "." + std::to_string(r.minor) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_gpu_workers[0].kernel_nstep,
              ref_kernel_nstep(g_search.nstep, r.tpm, r.major, g_search.nmin, g_search.nmax));
    gpu_close_device(0);
  }
}

TEST_F(GpuEngine, DeviceMemoryOf25BytesPerPrime) {
  prepare(basic);
  const uint32_t len = 128 * cpus();
  host_test_set_device(2, 0, 25 * uint64_t{len} - 1);
  std::string err;
  EXPECT_EQ(open(0, 0, 1, &err), 0u);
  EXPECT_NE(err.find("Insufficient GPU memory: " + std::to_string(25 * uint64_t{len} - 1) + " bytes.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Insufficient available memory"), std::string::npos) << "no allocation attempt";
  EXPECT_EQ(host_test_live_allocations(), live_before);
  host_test_set_device(2, 0, 25 * uint64_t{len});
  EXPECT_EQ(open(0, 0, 1, &err), len);
  EXPECT_EQ(err.find("Insufficient"), std::string::npos) << err;
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
}

TEST_F(GpuEngine, SleepsAreTakenOverForTheRetryTests) {
  fake_sleep = true;
  const time_t before = time(nullptr);
  sleep_ms(7000);
  EXPECT_LE(time(nullptr) - before, 1);
  ASSERT_EQ(sleeps_ms.size(), 1u);
  EXPECT_EQ(sleeps_ms[0], 7000);
}

TEST_F(GpuEngine, AllocationRetryLoop) {
  const std::string fail = "Insufficient available memory on GPU 0.\n";
  const std::string again = "Trying again...";
  const struct {
    const char* what;
    uint32_t after, count;
    bool fresh; // p_start == pmin
    bool opened;
    int failures; // attempts that failed
  } rows[] = {
      {"P fails once", 0, 1, false, true, 1},
      {"Ps fails once", 1, 1, false, true, 1},
      {"K fails once", 2, 1, false, true, 1},
      {"flags fail once", 3, 1, false, true, 1},
      {"K, then P fail", 2, 2, false, true, 2},
      {"five attempts fail", 0, 5, false, true, 5},
      {"85 attempts fail", 0, 85, false, true, 85},
      {"86 attempts fail", 0, 86, false, false, 86},
      {"every attempt fails", 0, 100000, false, false, 86},
      {"fresh run, P fails", 0, 1, true, false, 1},
      {"fresh run, flags fail", 3, 1, true, false, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    prepare(basic);
    if (r.fresh) g_config.p_start = g_config.pmin;
    host_test_fail_allocations(r.after, r.count);
    sleeps_ms.clear();
    fake_sleep = true;
    std::string err;
    const uint32_t len = open(0, 0, 1, &err);
    fake_sleep = false;
    EXPECT_EQ(len, r.opened ? 128 * cpus() : 0u);
    std::string want;
    for (int i = 0; i < r.failures; ++i) {
      want += fail;
      if (i + 1 < r.failures || r.opened) want += again;
    }
    // The attempts come after the device report.
    const size_t report_end = err.find(" multiprocessors.\n");
    ASSERT_NE(report_end, std::string::npos) << err;
    EXPECT_EQ(err.substr(report_end + 18), want);
    const int waits = r.opened ? r.failures : r.failures - 1;
    EXPECT_EQ(sleeps_ms, std::vector<long>(r.fresh ? 0 : waits, 7000));
    EXPECT_EQ(host_test_live_allocations(), live_before + (r.opened ? 4 : 0));
    if (r.opened) {
      // The handled failures leave no error behind for the first batch.
      EXPECT_EQ(rt_get_last_error(), 0);
      const std::vector<uint64_t> primes(len, (uint64_t{1} << 44) + 7);
      run_batch(primes);
    }
    gpu_close_device(0);
    host_test_fail_allocations(0, 0);
    rt_get_last_error();
  }
}

TEST_F(GpuEngine, BlockingSyncFailureIsReportedAndTheCopyStillWaits) {
  engine_case c{"dense", 2, 0, 1, 1, (uint64_t{1} << 31) - 1, 1000, 3064, 1, uint64_t{1} << 44, 20};
  prepare(c);
  host_rt_set_device(5); // an error left pending before the set-up
  std::string err;
  const uint32_t len = open(0, 0, 1, &err);
  ASSERT_EQ(len, 128 * cpus());
  EXPECT_EQ(err.rfind("Blocking sync setup failed; try upgrading your drivers.\nDetected GPU 0: ", 0), 0u) << err;
  EXPECT_FALSE(g_gpu_workers[0].blocking_sync);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  const std::vector<uint8_t> flags = run_batch(primes);
  const walk_params w = walk_of(0);
  int hits = 0;
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i];
    hits += flags[i] != 0;
  }
  EXPECT_GT(hits, static_cast<int>(len / 40));
}

// The constants of every worker's launches: the stepping table, from the
// formulas, for a spread of parameters.
TEST_F(GpuEngine, ConstantsALaunchSees) {
  const engine_case rows[] = {
      {"1.1, Proth", 1, 1, 0, 1, (1 << 20) - 1, 100, 20000, 1, uint64_t{1} << 44, 0},
      {"1.3, Riesel, nstep 32", 1, 3, 2, 3, (1 << 25) - 1, 5000, 900000, -1, uint64_t{1} << 57, 0},
      {"2.0, nstep 49", 2, 0, 0, 1, 2047, 64, 3000, 1, uint64_t{1} << 59, 0},
      {"3.5, wide kmax", 3, 5, 1, (uint64_t{1} << 33) + 1, (uint64_t{1} << 34) + 1, 123456, 200000, -1,
       uint64_t{1} << 52, 0},
      {"1.0, nmin 2^31-100", 1, 0, 0, 1, 1, 0x7FFFFF9B, 0x7FFFFFFF, 1, two_32 + 1, 0},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    prepare(c);
    const uint32_t len = open(0, 0, c.mthreads);
    const int major = c.major;
    const uint32_t tpm = ref_threads_per_mp(c.mthreads, c.major, c.minor);
    ASSERT_EQ(len, tpm * cpus());
    const uint32_t nstep = final_nstep(setup_nstep(c.kmax, c.pmin), c.nmin, c.nmax, c.pmin);
    const uint32_t ks = ref_kernel_nstep(nstep, tpm, major, c.nmin, c.nmax);
    const start_values sv = ref_start(c.nmin);
    const kv_constants got = host_test_constants();
    EXPECT_EQ(got.kmax, c.kmax);
    EXPECT_EQ(got.kmin, c.kmin);
    EXPECT_EQ(got.nmin, c.nmin);
    EXPECT_EQ(got.nmax, c.nmax);
    EXPECT_EQ(got.nstep, nstep);
    EXPECT_EQ(got.kernel_nstep, ks);
    EXPECT_EQ(got.search_proth, c.sign > 0 ? 1u : 0u);
    EXPECT_EQ(got.bbits, sv.bbits);
    EXPECT_EQ(got.mont_nstep, 64 - nstep);
    EXPECT_EQ(got.mont_nstep_small, static_cast<uint32_t>(32 - static_cast<int>(nstep)));
    EXPECT_EQ(got.r0, sv.r0);
    const gpu_worker& w = g_gpu_workers[0];
    EXPECT_EQ(w.kernel_nstep, ks);
    const ref_table t = ref_subsections(c.nmin, c.nmax, ks);
    EXPECT_EQ(w.n_subsection_cursor, t.cursor);
    for (int j = 0; j < 9; ++j) EXPECT_EQ(w.n_subsection_start[j], t.e[j]) << "entry " << j;
    gpu_close_device(0);
  }
}

// ---- the launch walk -------------------------------------------------------------------

// The table of (100, 1000, 50) gives calls at N = 100,
// 150, ..., 950 with a shift at 250, 350, 450, 600, 700, 800 and 900.
TEST_F(GpuEngine, LaunchWalkOfTheExampleTable) {
  engine_case c{"example", 1, 3, 1, 1, (uint64_t{1} << 30) - 1, 100, 1000, 1, uint64_t{1} << 39, 25};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  // A span of 50 instead of the sizing's: the worker record, its table and
  // d_kernel_nstep together, as gpu_open_device leaves them.
  gpu_worker& w = g_gpu_workers[0];
  w.kernel_nstep = 50;
  rt_memcpy_to_symbol(sym_d_kernel_nstep, &w.kernel_nstep, sizeof w.kernel_nstep);
  w.n_subsection_cursor = gpu_build_subsections(100, 1000, 50, w.n_subsection_start);
  ASSERT_EQ(w.n_subsection_cursor, 7u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> flags = run_batch(primes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no warning";
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 19u);
  EXPECT_EQ(log[0].kernel, kern_d_start_ns);
  EXPECT_EQ(log[0].blocks, len / 128);
  const std::vector<uint32_t> shifted = {250, 350, 450, 600, 700, 800, 900};
  for (size_t i = 1; i < log.size(); ++i) {
    const uint32_t N = 100 + 50 * static_cast<uint32_t>(i - 1);
    EXPECT_EQ(log[i].kernel, kern_d_check_more_ns_small_kmax) << "call " << i;
    EXPECT_EQ(log[i].blocks, len / 128);
    EXPECT_EQ(log[i].N, N);
    EXPECT_EQ(log[i].shift, std::count(shifted.begin(), shifted.end(), N) ? 1u : 0u) << "N=" << N;
  }
  // Every flag byte against the reference, and every bit in use.
  const walk_params wp = walk_of(0);
  uint32_t seen = 0;
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(flags[i], step_flag(wp, primes[i])) << "p=" << primes[i];
    seen |= flags[i];
  }
  EXPECT_EQ(seen, 0xFFu);
  // A hit at n = 120 ends in bit 7, one at 960 in bit 0.
  for (uint32_t i = 0; i < len; ++i) {
    const uint64_t p = primes[i];
    for (uint32_t n = 100; n < 1000; n += 25) {
      const uint64_t r = ref_residue(p, n, 1);
      const uint32_t t = static_cast<uint32_t>(std::countr_zero(r));
      const bool hit = t < 25 && (r >> t) <= c.kmax;
      if (hit && n + t == 120) {
        EXPECT_TRUE(flags[i] & 0x80) << "p=" << p;
      }
      if (hit && n + t == 960) {
        EXPECT_TRUE(flags[i] & 0x01) << "p=" << p;
      }
    }
  }
}

// A boundary off the walk's grid: the member's warning, and the walk goes on
// as if N had met it.
TEST_F(GpuEngine, BoundaryMissedByTheWalkIsWarnedAbout) {
  engine_case c{"example", 1, 1, 1, 1, (1 << 20) - 1, 100, 1000, 1, uint64_t{1} << 39, 25};
  prepare(c);
  ASSERT_GT(open(0, 0, 1), 0u);
  gpu_worker& w = g_gpu_workers[0];
  w.kernel_nstep = 50;
  rt_memcpy_to_symbol(sym_d_kernel_nstep, &w.kernel_nstep, sizeof w.kernel_nstep);
  w.n_subsection_cursor = gpu_build_subsections(100, 1000, 50, w.n_subsection_start);
  w.n_subsection_start[7] = 260; // 250 in the table of the example
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, w.batch_length);
  host_test_log_launches(true);
  testing::internal::CaptureStderr();
  run_batch(primes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "d_check_more_ns_24 Warning: N, 300, > expected N, 260\n");
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 19u);
  for (size_t i = 1; i < log.size(); ++i) {
    const uint32_t N = 100 + 50 * static_cast<uint32_t>(i - 1);
    const bool shifted = N == 300 || N == 350 || N == 450 || N == 600 || N == 700 || N == 800 || N == 900;
    EXPECT_EQ(log[i].shift, shifted ? 1u : 0u) << "N=" << N;
  }
  EXPECT_EQ(w.n_subsection_cursor, 7u) << "the record's cursor is not changed by the walk";
}

// Dense parameter sets (nstep chosen freely, small primes): many hits in
// every member and subsection; the flags follow the kernels' rule.
TEST_F(GpuEngine, FlagsOfEveryMemberAgreeWithTheReference) {
  const uint64_t k31 = uint64_t{1} << 31;
  const struct {
    engine_case c;
    gpu_kernel member;
  } rows[] = {
      {{"generic, kmax 2^31+1", 2, 0, 1, 1, k31 + 1, 1000, 5000, 1, uint64_t{1} << 41, 25}, kern_d_check_more_ns},
      {{"generic, nstep 48", 1, 1, 1, 1, (1 << 20) - 1, 64, 20000, 1, two_32 + 1, 48}, kern_d_check_more_ns},
      {{"small_kmax", 1, 3, 1, 1, k31 - 1, 12345, 28345, 1, uint64_t{1} << 44, 20}, kern_d_check_more_ns_small_kmax},
      {{"32", 1, 3, 1, 3, (1 << 24) + 1, 64, 8064, 1, uint64_t{1} << 36, 32}, kern_d_check_more_ns_32},
      {{"24", 1, 1, 1, 1, (1 << 24) - 1, 1000, 17000, 1, uint64_t{1} << 36, 28}, kern_d_check_more_ns_24},
      {{"32_24", 1, 0, 2, 1, (1 << 22) - 1, 99999, 115999, 1, uint64_t{1} << 35, 32}, kern_d_check_more_ns_32_24},
      {{"small_kmax_fermi", 2, 0, 1, 5, (1 << 30) - 1, 1 << 20, (1 << 20) + 8000, 1, uint64_t{1} << 42, 24},
       kern_d_check_more_ns_small_kmax_fermi},
      {{"32_fermi", 3, 5, 1, 1, (1 << 22) + 1, 777, 16777, 1, uint64_t{1} << 35, 32}, kern_d_check_more_ns_32_fermi},
  };
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      ASSERT_EQ(g_search.nstep, c.nstep);
      ASSERT_EQ(gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major), row.member);
      const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      host_test_log_launches(true);
      const std::vector<uint8_t> flags = run_batch(primes);
      const auto log = host_test_take_launch_log();
      host_test_log_launches(false);
      const walk_params w = walk_of(0);
      // The walk: d_start_ns, then the member at every kernel_nstep, shifted
      // exactly at the table's boundaries.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0].kernel, kern_d_start_ns);
      uint32_t shifts = 0;
      for (size_t i = 1; i < log.size(); ++i) {
        const uint32_t N = c.nmin + w.kernel_nstep * static_cast<uint32_t>(i - 1);
        EXPECT_EQ(log[i].kernel, row.member);
        EXPECT_EQ(log[i].N, N);
        const bool boundary = std::count(w.table + 1, w.table + 1 + w.cursor, N) > 0;
        EXPECT_EQ(log[i].shift, boundary ? 1u : 0u) << "N=" << N;
        shifts += log[i].shift;
      }
      EXPECT_EQ(log.size() - 1, (c.nmax - c.nmin + w.kernel_nstep - 1) / w.kernel_nstep);
      EXPECT_EQ(shifts, w.cursor);
      uint32_t seen = 0;
      int hits = 0;
      for (uint32_t i = 0; i < len; ++i) {
        ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i] << " batch entry " << i;
        seen |= flags[i];
        hits += flags[i] != 0;
      }
      EXPECT_EQ(seen, (2u << w.cursor) - 1) << "every subsection has hits";
      EXPECT_GT(hits, static_cast<int>(len / 10));
      gpu_close_device(0);
    }
  }
}

// Seeded random parameter sets over every member, capability and sign:
// nstep from 3 (the least that a pmin below 2^62 allows, 2^(64-nstep) <=
// pmin) to 62, kmax within the member's bounds, n ranges of every length.
TEST_F(GpuEngine, FlagsAgreeOnRandomParameterSets) {
  std::mt19937_64 rng(random_seed + 3);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 3));
  for (int round = 0; round < 56; ++round) {
    // Each member in turn, with parameters the host chooses it for.
    const gpu_kernel target = static_cast<gpu_kernel>(1 + round % 7);
    const bool two = target == kern_d_check_more_ns_32 || target == kern_d_check_more_ns_32_24 ||
                     target == kern_d_check_more_ns_32_fermi;
    const bool fermi = target == kern_d_check_more_ns_small_kmax_fermi || target == kern_d_check_more_ns_32_fermi;
    const bool k24 = target == kern_d_check_more_ns_24 || target == kern_d_check_more_ns_32_24;
    engine_case c{"random", 1, 0, 1, 1, 1, 64, 64, +1, 0, 0};
    const int caps[][2] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {3, 5}, {8, 9}};
    const auto& cap = caps[(fermi ? 4 : 0) + rng() % 4];
    c.major = target == kern_d_check_more_ns ? caps[rng() % 8][0] : cap[0];
    c.minor = target == kern_d_check_more_ns ? 0 : cap[1];
    c.mthreads = 1 + static_cast<uint32_t>(rng() % 3);
    c.sign = rng() % 2 ? +1 : -1;
    int kbits;
    if (target == kern_d_check_more_ns) {
      const bool wide_k = rng() % 2;
      c.nstep = wide_k ? 3 + static_cast<uint32_t>(rng() % 60) : 48 + static_cast<uint32_t>(rng() % 15);
      kbits = wide_k ? 32 + static_cast<int>(rng() % 30) : 1 + static_cast<int>(rng() % 61);
    } else {
      c.nstep = two ? 32 + static_cast<uint32_t>(rng() % 16) : 3 + static_cast<uint32_t>(rng() % 29); // 32..47 become 32
      kbits = k24 ? 1 + static_cast<int>(rng() % 24) : fermi ? 1 + static_cast<int>(rng() % 31)
                                                          : 25 + static_cast<int>(rng() % 7);
    }
    c.kmax = (rng() >> (64 - kbits)) | (uint64_t{1} << (kbits - 1)) | 1;
    c.kmin = 1 + rng() % c.kmax;
    if (rng() % 3 == 0) c.kmin = 1;
    const uint64_t lowest = std::max<uint64_t>(two_32 + 1, c.nstep >= 64 ? 0 : uint64_t{1} << (64 - c.nstep));
    const int extra = static_cast<int>(rng() % static_cast<uint64_t>(std::max(1, 61 - static_cast<int>(std::bit_width(lowest)))));
    c.pmin = lowest << extra;
    if (c.pmin >= (uint64_t{1} << 61)) c.pmin = std::max<uint64_t>(lowest, uint64_t{1} << 60);
    c.nmin = 64 + static_cast<uint32_t>(rng() >> (33 + rng() % 31));
    c.nmax = c.nmin + static_cast<uint32_t>(rng() % (c.nstep * 150 + 1));
    if (c.nstep > c.nmax - c.nmin + 1) c.nmax = c.nmin + c.nstep - 1;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << c.major << "." << c.minor << " mthreads "
                                    << c.mthreads << " kmin " << c.kmin << " kmax " << c.kmax << " n " << c.nmin
                                    << ".." << c.nmax << " sign " << c.sign << " pmin " << c.pmin << " nstep " << c.nstep);
    prepare(c);
    const uint32_t len = open(0, 0, c.mthreads);
    ASSERT_GT(len, 0u);
    const gpu_kernel member = gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major);
    ASSERT_EQ(member, target) << member_name(member) << " instead of " << member_name(target);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
    const std::vector<uint8_t> flags = run_batch(primes);
    const walk_params w = walk_of(0);
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i] << " member " << member_name(member);
    gpu_close_device(0);
  }
}

// Parameter sets as the set-up makes them: kmax*2^(nstep-1) < pmin, so a
// flag says exactly that some odd k in range and n of the subsection have
// p | k*2^n + sign. Where such primes are too rare to meet by chance, some
// are planted: cofactors of k*2^m + sign for small k and m.
TEST_F(GpuEngine, FlagsOfSetUpParametersMeanADivisorInTheSubsection) {
  const struct {
    engine_case c;
    gpu_kernel member;
    int natural; // hits expected without planting, at least
  } rows[] = {
      {{"generic, kmax 2^33+1", 2, 0, 1, 1, (uint64_t{1} << 33) + 1, 1000, 21000, 1, uint64_t{1} << 50, 0},
       kern_d_check_more_ns, 80},
      {{"generic, nstep 48", 2, 0, 1, 1, 2049, 64, 3000, 1, uint64_t{1} << 59, 0}, kern_d_check_more_ns, 0},
      {{"small_kmax", 1, 3, 1, 1, (1 << 30) - 1, 64, 20064, 1, uint64_t{1} << 50, 0}, kern_d_check_more_ns_small_kmax, 5},
      {{"32", 1, 3, 1, 1, (1 << 25) - 1, 64, 3064, 1, uint64_t{1} << 57, 0}, kern_d_check_more_ns_32, 0},
      {{"24", 1, 1, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 44, 0}, kern_d_check_more_ns_24, 0},
      {{"32_24", 1, 0, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 52, 0}, kern_d_check_more_ns_32_24, 0},
      {{"small_kmax_fermi", 2, 0, 1, 1, (1 << 28) - 1, 64, 3064, 1, uint64_t{1} << 48, 0},
       kern_d_check_more_ns_small_kmax_fermi, 0},
      {{"32_fermi", 2, 0, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 52, 0}, kern_d_check_more_ns_32_fermi, 0},
  };
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      ASSERT_EQ(gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major), row.member);
      ASSERT_LT(static_cast<unsigned __int128>(g_search.kmax) << (g_search.nstep - 1), c.pmin);
      std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      // Planted divisors of k*2^m + sign, three for each m from nmin on (a
      // cofactor below 2^62 becomes rare as m grows: c > k*2^(m-62)).
      int planted = 0;
      for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t m = c.nmin + i / 3;
        const auto [p, k] = ref_plant_prime(m, sign, c.kmin, c.kmax, c.pmin, rng);
        if (!p) continue;
        ASSERT_EQ(ref_residue(p, m, sign), k) << "planted p=" << p;
        primes[static_cast<size_t>(planted) * (len / 24)] = p; // distinct entries
        ++planted;
      }
      if (row.natural == 0) {
        EXPECT_GE(planted, 20);
      }
      const std::vector<uint8_t> flags = run_batch(primes);
      const walk_params w = walk_of(0);
      int hits = 0;
      for (uint32_t i = 0; i < len; ++i) {
        const uint8_t want = exists_flag(w, primes[i]);
        ASSERT_EQ(step_flag(w, primes[i]), want) << "the two readings of the reference, p=" << primes[i];
        ASSERT_EQ(flags[i], want) << "p=" << primes[i] << " batch entry " << i;
        hits += flags[i] != 0;
      }
      // natural is for a batch of 1920 (15 cores).
      EXPECT_GE(hits, std::max(static_cast<int>(row.natural * len / 1920), planted));
      gpu_close_device(0);
    }
  }
}

TEST_F(GpuEngine, EmptyRangeRunsOnlyTheStartKernel) {
  engine_case c{"empty", 2, 0, 1, 1, (1 << 20) - 1, 1000, 1100, 1, uint64_t{1} << 44, 20};
  prepare(c);
  g_gpu_job.nmax = g_gpu_job.nmin; // nmin = nmax (the preparation itself refuses it)
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  EXPECT_EQ(g_gpu_workers[0].n_subsection_cursor, 0u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  const std::vector<uint8_t> flags = run_batch(primes);
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, kern_d_start_ns);
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(flags[i], 0) << i;
}

// Ranges where no step of nstep fits (kmax*2^nstep reaches pmin too soon, or
// the range is shorter than nstep): every check call is d_check_short_ns, and
// a flag says exactly that some odd k in range and n of the subsection have
// p | k*2^n + sign. One n, a few n, and many subsections near 2^62 with the k
// window ending at pmin - 1.
TEST_F(GpuEngine, ShortRangeFlagsMeanADivisorAtSomeNOfTheSubsection) {
  const uint64_t near62 = (uint64_t{1} << 62) - (uint64_t{1} << 20);
  const struct {
    engine_case c;
    int natural; // hits at least, for a batch of 1920
  } rows[] = {
      {{"one n, k to 2^31, pmin 2^40", 2, 0, 1, 1, uint64_t{1} << 31, 5000, 5001, 1, uint64_t{1} << 40, 0}, 1},
      {{"seven n, kmax 65535 (nstep 24)", 1, 3, 1, 1, 65535, 64, 71, 1, uint64_t{1} << 40, 0}, 0},
      // About one hit per subsection of 50 n: the top 1/25 of the residues.
      {{"kmax at pmin - 1, near 2^62, 8 subsections", 2, 0, 1, near62 - near62 / 25, near62 - 1, 1000, 1400, 1, near62, 0},
       100},
      {{"one n at 2^31 - 2, k to 2^60", 3, 5, 2, 1, uint64_t{1} << 60, 0x7FFFFFFE, 0x7FFFFFFF, 1, near62, 0}, 100},
  };
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      ASSERT_TRUE(g_gpu.short_range);
      ASSERT_EQ(g_search.nstep, 1u);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      host_test_log_launches(true);
      const std::vector<uint8_t> flags = run_batch(primes);
      const auto log = host_test_take_launch_log();
      host_test_log_launches(false);
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0].kernel, kern_d_start_ns);
      for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].kernel, kern_d_check_short_ns) << i;
      const walk_params w = walk_of(0);
      ASSERT_FALSE(w.generic);
      int hits = 0;
      uint32_t seen = 0;
      for (uint32_t i = 0; i < len; ++i) {
        const uint8_t want = exists_flag(w, primes[i]);
        ASSERT_EQ(step_flag(w, primes[i]), want) << "the two readings of the reference, p=" << primes[i];
        ASSERT_EQ(flags[i], want) << "p=" << primes[i] << " batch entry " << i;
        hits += flags[i] != 0;
        seen |= flags[i];
      }
      EXPECT_GE(hits, static_cast<int>(row.natural * len / 1920));
      if (row.natural >= 100) {
        EXPECT_EQ(seen, (2u << w.cursor) - 1) << "every subsection has hits";
      }
      gpu_close_device(0);
    }
  }
}

TEST_F(GpuEngine, ShortRangeIsOneCallWithoutShift) {
  engine_case c{"short", 2, 0, 1, 1, (uint64_t{1} << 31) + 1, 1000, 1300, -1, uint64_t{1} << 39, 25};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GE(g_gpu_workers[0].kernel_nstep, 300u);
  EXPECT_EQ(g_gpu_workers[0].n_subsection_cursor, 0u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  const std::vector<uint8_t> flags = run_batch(primes);
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].N, 1000u);
  EXPECT_EQ(log[1].shift, 0u);
  const walk_params w = walk_of(0);
  int hits = 0;
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_LE(flags[i], 1) << "only bit 0";
    ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i];
    hits += flags[i];
  }
  EXPECT_GT(hits, 10);
}

TEST_F(GpuEngine, RerunWithoutPrimesRepeatsTheLastBatch) {
  engine_case c{"dense", 1, 3, 1, 1, (uint64_t{1} << 31) - 1, 5000, 13000, 1, uint64_t{1} << 44, 20};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  const std::vector<uint64_t> first = ref_primes_from(c.pmin, len);
  const std::vector<uint64_t> second = ref_primes_from(first.back() + 2, len);
  const std::vector<uint8_t> f1 = run_batch(first);
  const std::vector<uint8_t> f2 = run_batch(second);
  std::vector<uint8_t> again(len, 0xEE);
  gpu_sieve_batch(nullptr, len, 0);
  gpu_collect_flags(0, again.data(), len);
  EXPECT_EQ(again, f2);
  EXPECT_NE(f1, f2);
  const walk_params w = walk_of(0);
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(f1[i], step_flag(w, first[i])) << "p=" << first[i];
    ASSERT_EQ(f2[i], step_flag(w, second[i])) << "p=" << second[i];
  }
}

TEST_F(GpuEngine, TwoWorkersOnTheirOwnThreads) {
  engine_case c{"dense", 2, 0, 1, 1, (uint64_t{1} << 31) - 1, 5000, 13000, -1, uint64_t{1} << 44, 20};
  prepare(c, 2);
  std::vector<uint64_t> primes[2];
  std::vector<uint8_t> flags[2];
  uint32_t lens[2] = {0, 0};
  gpu_stream streams[2] = {nullptr, nullptr};
  bool buffers[2] = {false, false};
  auto work = [&](int w) {
    lens[w] = gpu_open_device(0, w, 1);
    // Each worker has its own stream and page-locked buffers.
    streams[w] = g_gpu_workers[w].stream;
    buffers[w] = g_gpu_workers[w].host_primes && g_gpu_workers[w].host_flags;
    primes[w] = ref_primes_from(c.pmin + 1000000 * static_cast<uint64_t>(w), lens[w]);
    for (int rep = 0; rep < 3; ++rep) {
      flags[w].assign(lens[w], 0xEE);
      gpu_sieve_batch(primes[w].data(), lens[w], w);
      gpu_collect_flags(w, flags[w].data(), lens[w]);
    }
    gpu_close_device(w);
  };
  testing::internal::CaptureStderr();
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(streams[0], nullptr);
  EXPECT_NE(streams[1], nullptr);
  EXPECT_NE(streams[0], streams[1]);
  EXPECT_TRUE(buffers[0] && buffers[1]);
  EXPECT_EQ(g_gpu_workers[0].stream, nullptr) << "closed with the worker";
  for (int w = 0; w < 2; ++w) {
    ASSERT_GT(lens[w], 0u);
    const walk_params wp = walk_of(w);
    for (uint32_t i = 0; i < lens[w]; ++i) ASSERT_EQ(flags[w][i], step_flag(wp, primes[w][i])) << "worker " << w;
  }
}

TEST_F(GpuEngine, CloseFreesTheArrays) {
  prepare(basic, 2);
  ASSERT_GT(open(0, 0, 1), 0u);
  ASSERT_GT(open(0, 1, 2), 0u);
  EXPECT_EQ(host_test_live_allocations(), live_before + 8);
  gpu_close_device(0);
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
  EXPECT_EQ(g_gpu_workers[0].P, nullptr);
  EXPECT_EQ(g_gpu_workers[0].factor_found_arr, nullptr);
  gpu_close_device(0); // a second close frees nothing
  EXPECT_EQ(rt_get_last_error(), 0);
  gpu_close_device(1);
  EXPECT_EQ(host_test_live_allocations(), live_before);
}

// ---- runtime errors end the process --------------------------------------------------

// Prints the device allocations still live when the process ends.
void report_live_at_exit() {
  atexit([] { fprintf(stderr, "live=%zu\n", host_test_live_allocations()); });
}

TEST_F(GpuEngine, RuntimeErrorsEndTheProcess) {
  threadsafe_death_tests style;
  prepare(basic);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  const std::vector<uint64_t> primes(len + 128, (uint64_t{1} << 44) + 7);
  std::vector<uint8_t> flags(len + 128);
  // The primes do not fit the device array.
  EXPECT_EXIT((report_live_at_exit(), gpu_sieve_batch(primes.data(), len + 128, 0)), testing::ExitedWithCode(1),
              regex_literal("Cuda error: cudaMemcpy: invalid argument\nlive=0\n"));
  // A count below one block gives an empty grid.
  EXPECT_EXIT((report_live_at_exit(), gpu_sieve_batch(primes.data(), 100, 0)), testing::ExitedWithCode(1),
              regex_literal("Cuda error: kernel invocation: invalid configuration argument\nlive=0\n"));
  // More flag bytes than the device holds.
  EXPECT_EXIT((report_live_at_exit(), gpu_sieve_batch(primes.data(), len, 0), gpu_collect_flags(0, flags.data(), len + 1)),
              testing::ExitedWithCode(1), regex_literal("Cuda error: getting factors found: invalid argument\nlive=0\n"));
  // Any pending error, named by the caller's text.
  EXPECT_EXIT((report_live_at_exit(), rt_set_device(9), gpu_fail_on_error(0, "some step")), testing::ExitedWithCode(1),
              regex_literal("Cuda error: some step: invalid device ordinal\nlive=0\n"));
  // No pending error: it returns.
  gpu_fail_on_error(0, "nothing");
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
}

// ---- binding and batch limits ------------------------------------------------------

// A failed cudaSetDevice ends the run with the CUDA error: the thread would
// otherwise stay on another device while every line names this one. A failed
// flags call is only reported, and leaves no error behind for the first batch.
TEST_F(GpuEngine, BindingFailures) {
  threadsafe_death_tests style;
  prepare(basic);
  EXPECT_EXIT((host_test_fail_binding(host_error_devices_unavailable, 0), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(1),
              regex_literal("Cuda error: cudaSetDevice(0): CUDA-capable device(s) is/are busy or unavailable\n"));
  // An error already pending is no reason to skip the binding either.
  EXPECT_EXIT((rt_set_device(7), host_test_fail_binding(host_error_devices_unavailable, 0), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(1), regex_literal("Cuda error: cudaSetDevice(0): CUDA-capable device(s)"));

  host_test_fail_binding(0, host_error_set_on_active_process);
  std::string err;
  const uint32_t len = open(0, 0, 1, &err);
  host_test_fail_binding(0, 0);
  ASSERT_EQ(len, 128 * cpus());
  EXPECT_EQ(err.rfind("Blocking sync setup failed; try upgrading your drivers.\nDetected GPU 0: ", 0), 0u) << err;
  EXPECT_FALSE(g_gpu_workers[0].blocking_sync);
  EXPECT_EQ(rt_get_last_error(), 0) << "the flags call's error stayed pending";
  const std::vector<uint64_t> primes = ref_primes_from(basic.pmin, len);
  const std::vector<uint8_t> flags = run_batch(primes);
  const walk_params w = walk_of(0);
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i];
}

// A batch is at most 65535 blocks of 128 threads: threads per multiprocessor
// are lowered (with a line) so that the batch fits, whatever -m says and
// however many multiprocessors the device has; the 32-bit batch length never
// wraps then.
TEST_F(GpuEngine, BatchLengthFitsTheGridLimit) {
  const struct {
    uint32_t tpm;
    int mps;
    uint32_t fitted;
  } rows[] = {{2048, 15, 2048},           {599936, 15, 559232},     {1u << 30, 15, 559232},
              {1u << 30, 1, 65535 * 128}, {2048, 128, 2048},        {65536, 128, 65408},
              {2048, 65535, 128},         {128, 65535, 128},        {4294967168u, 2, 32767 * 128},
              {128, 65536, 0},            {2048, 0, 0},             {2048, -3, 0}};
  for (const auto& r : rows) {
    testing::internal::CaptureStderr();
    const uint32_t got = gpu_fit_threads_per_mp(r.tpm, r.mps);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.fitted) << r.tpm << " threads on " << r.mps;
    if (r.fitted == 0) {
      EXPECT_NE(err.find("Unusable multiprocessor count " + std::to_string(r.mps)), std::string::npos) << err;
    } else if (r.fitted < r.tpm) {
      EXPECT_EQ(err, "Threads per multiprocessor lowered from " + std::to_string(r.tpm) + " to " +
                         std::to_string(r.fitted) + ": a batch is at most 65535 blocks of 128 threads.\n");
      EXPECT_LE(uint64_t{got} * static_cast<uint32_t>(r.mps), uint64_t{65535} * 128);
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // Through the set-up: -m 2^30 on this device, and a batch of that length runs.
  prepare(basic);
  std::string err;
  const uint32_t len = open(0, 0, 1u << 30, &err);
  const uint32_t tpm = 65535 / cpus() * 128;
  EXPECT_EQ(len, tpm * cpus());
  EXPECT_NE(err.find("Threads per multiprocessor lowered from 1073741824 to " + std::to_string(tpm)),
            std::string::npos)
      << err;
  // So many threads per multiprocessor give the shortest span, one step.
  EXPECT_EQ(g_gpu_workers[0].kernel_nstep, g_search.nstep);
}

// A device for which the binary holds no code is refused at set-up, with the
// architectures the build has, and nothing is allocated.
TEST_F(GpuEngine, DeviceWithoutCodeIsRefusedAtSetUp) {
  prepare(basic);
  host_test_no_device_code(true);
  std::string err;
  const uint32_t len = open(0, 0, 1, &err);
  host_test_no_device_code(false);
  EXPECT_EQ(len, 0u);
  EXPECT_NE(err.find("Detected compute capability: 2.0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("GPU 0 (compute capability 2.0) is not supported by this build; built for the host backend\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(host_test_live_allocations(), live_before);
  EXPECT_EQ(rt_get_last_error(), 0);
  EXPECT_EQ(open(0, 0, 1), 128 * cpus());
}

// Only "no device" and "no driver at all" mean no GPU; every other answer of
// the runtime at start means a GPU that is there and cannot be used.
TEST(EngineRules, RuntimeProbeVerdicts) {
  const struct {
    int error, count, driver_version;
    rt_probe_verdict verdict;
  } rows[] = {
      {0, 1, 13000, probe_use_cuda},     {0, 8, 12040, probe_use_cuda},
      {0, 0, 13000, probe_no_gpu},       {100, 0, 13000, probe_no_gpu},     // cudaErrorNoDevice
      {35, 0, 0, probe_no_gpu},                                               // no NVIDIA driver installed
      {35, 0, 12040, probe_gpu_unusable},                                     // a driver too old for this runtime
      {34, 0, 0, probe_gpu_unusable},                                         // the stub library
      {3, 0, 13000, probe_gpu_unusable}, {999, 0, 13000, probe_gpu_unusable}, // initialisation, unknown
      {46, 0, 13000, probe_gpu_unusable},                                     // busy or unavailable
  };
  for (const auto& r : rows)
    EXPECT_EQ(rt_judge_probe(r.error, r.count, r.driver_version), r.verdict)
        << r.error << " " << r.count << " " << r.driver_version;
}

// ---- the device self-test ---------------------------------------------------------

// Every check member passes its known-answer batch on the host device, with
// a mix of primes with and without hits, for both forms and several nstep;
// the whole test of one member costs milliseconds.
TEST_F(GpuEngine, SelfTestOfEveryMemberPasses) {
  const struct {
    gpu_kernel member;
    uint32_t nstep;
  } rows[] = {{kern_d_check_more_ns, 40},      {kern_d_check_more_ns, 56},
              {kern_d_check_more_ns, 24},      {kern_d_check_more_ns_small_kmax, 31},
              {kern_d_check_more_ns_small_kmax, 22}, {kern_d_check_more_ns_32, 32},
              {kern_d_check_more_ns_24, 31},   {kern_d_check_more_ns_24, 25},
              {kern_d_check_more_ns_32_24, 32}, {kern_d_check_more_ns_small_kmax_fermi, 31},
              {kern_d_check_more_ns_small_kmax_fermi, 21}, {kern_d_check_more_ns_32_fermi, 32},
              {kern_d_check_short_ns, 1}};
  for (int sign : {+1, -1}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(rt_kernel_name(r.member)) + " nstep " + std::to_string(r.nstep) + " sign " +
                   std::to_string(sign));
      engine_case c = basic;
      c.sign = sign;
      c.nstep = r.nstep;
      c.pmin = uint64_t{1} << 61;
      prepare(c);
      ASSERT_GT(open(0, 0, 1), 0u);
      const auto start = std::chrono::steady_clock::now();
      const self_test_result t = self_test_member(0, r.member);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(t.ran);
      EXPECT_EQ(t.mismatches, 0u) << "p=" << t.first_p << " got " << int(t.got) << " want " << int(t.want);
      EXPECT_GE(t.flagged, 8u) << "too few primes with hits to test anything";
      EXPECT_LE(t.flagged, 120u) << "too few primes without hits";
      EXPECT_EQ(rt_get_last_error(), 0);
      std::printf("self-test %s nstep %u sign %+d: %u of 128 flagged, %.2f ms\n", rt_kernel_name(r.member), r.nstep,
                  sign, t.flagged, ms);
      gpu_close_device(0);
    }
  }
  EXPECT_FALSE(self_test_member(0, kern_d_start_ns).ran) << "d_start_ns runs ahead of every member's test";
}

// A device that computes a member wrong (a host backend hook flips one flag
// bit after each launch of it) fails the self-test when the run uses that
// member, before any batch: the run ends naming the device and the member.
// A fault in a member the run does not use goes unnoticed, as it harms nothing.
TEST_F(GpuEngine, SelfTestRefusesAFaultyDevice) {
  threadsafe_death_tests style;
  prepare(basic); // kmax < 2^31 and nstep < 32 on 2.0: the small-kmax fermi member
  ASSERT_EQ(gpu_choose_member(g_search.kmax, g_search.nstep, 2), kern_d_check_more_ns_small_kmax_fermi);
  ASSERT_GT(open(0, 0, 1), 0u);
  host_test_fault_member(kern_d_check_more_ns_small_kmax_fermi);
  const self_test_result t = self_test_member(0, kern_d_check_more_ns_small_kmax_fermi);
  EXPECT_EQ(t.mismatches, 1u);
  EXPECT_EQ(t.got ^ t.want, 1);
  gpu_close_device(0);
  EXPECT_EXIT((self_test_forget(), host_test_fault_member(kern_d_check_more_ns_small_kmax_fermi),
               report_live_at_exit(), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150),
              testing::ContainsRegex("Detected [0-9]+ multiprocessors.\nGPU 0 failed its self-test: "
                                     "d_check_more_ns_small_kmax_fermi gave wrong flags for 1 of 128 primes "
                                     "\\(p = [0-9]+: 0x0[0-3] instead of 0x0[0-3]\\). The device cannot be trusted "
                                     "with this run.\nlive=0\n"));
  host_test_fault_member(kern_d_check_more_ns_32);
  self_test_forget();
  std::string err;
  EXPECT_EQ(open(0, 0, 1, &err), 128 * cpus());
  EXPECT_EQ(err.find("self-test"), std::string::npos) << err;
  host_test_fault_member(-1);
}

} // namespace
