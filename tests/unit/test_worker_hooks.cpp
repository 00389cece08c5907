// The search worker hooks on the host backend, after a real
// search_setup: the batch length and start values of search_worker_begin, the
// GPU chosen per worker, the two-buffer pipeline against a single pass on a
// second worker and against a brute force (R(n) = -+2^-n mod p for every n by
// 128-bit arithmetic, the odd R(n) in [kmin, kmax], trial division by the odd
// primes below 2^15), the drain's filling values (which must never give a
// factor line, even with candidate rows that would accept any pair), repeated
// drains, and search_worker_end releasing the device memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/run_config.h"
#include "gpu/engine/appcu.h"
#include "gpu/host/host_backend.h"
#include "gpu/runtime.h"
#include "search/confirm.h"
#include "search/cpu_arith.h"
#include "search/search_hooks.h"
#include "search/search_params.h"
#include "search/worker_hooks.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/search_globals.h"

namespace {

constexpr uint64_t random_seed = 0x776f726b65723132ull;

uint64_t ref_residue(uint64_t p, uint32_t n, int sign) {
  const uint64_t r = ref_powmod((p + 1) / 2, n, p);
  return sign > 0 ? p - r : r;
}

// The factor lines of one prime as the confirmation writes them: by
// subsection from the highest n down, n increasing inside a subsection.
std::string reference_lines(uint64_t p, const gpu_worker& w) {
  const search_params& s = g_search;
  std::string by_sub[8];
  uint64_t r = ref_residue(p, s.nmin, s.sign);
  const uint64_t half = (p + 1) / 2;
  for (uint32_t n = s.nmin; n < s.nmax; ++n, r = ref_mulmod(r, half, p)) {
    if (!((r & 1) && r >= s.kmin && r <= s.kmax)) continue;
    if (r % s.modulus != s.modshift) continue;
    bool keep;
    if (g_products.candidate_rows) {
      const uint64_t i = r / s.modulus - s.kmin_div;
      keep = g_products.candidate_rows[n - s.nmin][i >> 3] >> (i & 7) & 1;
    } else {
      keep = !ref_has_small_factor(r, n, s.sign);
    }
    if (!keep) continue;
    uint32_t j = 0;
    while (j < w.n_subsection_cursor && n < w.n_subsection_start[j + 1]) ++j;
    by_sub[j] += ref_factor_line(p, r, n, s.sign) + "\n";
  }
  std::string out;
  for (const auto& l : by_sub) out += l;
  return out;
}

struct hooks_case {
  const char* what;
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
  int sign;
  uint64_t pmin;
};

class WorkerHooks : public testing::Test {
protected:
  void SetUp() override {
    if (!rt_device_is_host()) GTEST_SKIP() << "a GPU is present: these tests drive the host backend";
    rt_get_last_error();
    host_test_set_device(-1, 0, 0);
    host_test_fail_allocations(0, 0);
    host_test_log_launches(false);
    live_before = host_test_live_allocations();
  }
  void TearDown() override {
    finish();
    host_test_log_launches(false);
    if (!IsSkipped()) {
      EXPECT_EQ(host_test_live_allocations(), live_before);
    }
  }

  // search_setup for the case, with its output kept.
  void setup(const hooks_case& c, int workers = 1, int32_t device = -1) {
    reset_search_globals();
    g_config.pmin = c.pmin;
    g_config.pmax = c.pmin * 2;
    g_config.p_start = c.pmin | 1;
    g_config.nthreads = workers;
    g_config.quiet = true;
    g_search.kmin = c.kmin;
    g_search.kmax = c.kmax;
    g_search.nmin = c.nmin;
    g_search.nmax = c.nmax;
    g_search.sign = c.sign;
    g_search.mthreads = 1;
    g_search.device = device;
    factors_name = dir.file("factors.txt");
    g_search.factors_file = factors_name.c_str();
    testing::internal::CaptureStdout();
    search_setup();
    setup_out = testing::internal::GetCapturedStdout();
    set_up = true;
  }
  // Every worker's end, then the search's.
  void finish() {
    if (!set_up) return;
    for (int w = 0; w < g_config.nthreads; ++w) search_worker_end(w);
    testing::internal::CaptureStdout();
    search_finish(g_config.pmax);
    testing::internal::GetCapturedStdout();
    // The GPU records live for the whole run in the program; not here.
    free(g_gpu_workers);
    g_gpu_workers = nullptr;
    set_up = false;
  }
  std::string factors_text() {
    fflush(g_products.factors_stream);
    return dir.read("factors.txt");
  }
  // The factors stream moved to another file (for a second run to compare).
  void switch_factors(const std::string& name) {
    fclose(g_products.factors_stream);
    factors_name = dir.file(name);
    g_products.factors_stream = fopen(factors_name.c_str(), "w");
    ASSERT_NE(g_products.factors_stream, nullptr);
  }

  temp_dir dir;
  std::string factors_name, setup_out;
  bool set_up = false;
  size_t live_before = 0;
};

// kmax*2^(nstep-1) < pmin with nstep 14: the densest set the set-up and
// the engine accept (kmax - kmin < 3*2^36, 2^(64-nstep) <= pmin).
const hooks_case dense_proth{"Proth", 1, (uint64_t{1} << 36) + 1, 1000, 6000, +1, uint64_t{1} << 50};
const hooks_case dense_riesel{"Riesel", 1, (uint64_t{1} << 36) + 1, 2000, 7000, -1, uint64_t{1} << 50};

TEST_F(WorkerHooks, BeginSizesTheBatchAndPreparesTheSubsections) {
  setup(dense_proth);
  EXPECT_EQ(g_search.nstep, 14u) << setup_out;
  testing::internal::CaptureStderr();
  const uint32_t len = search_worker_begin(0);
  const std::string err = testing::internal::GetCapturedStderr();
  gpu_device_props props{};
  host_rt_get_device_properties(&props, 0);
  EXPECT_EQ(len, 128u * static_cast<uint32_t>(props.multiProcessorCount));
  EXPECT_NE(err.find("Detected GPU 0: "), std::string::npos) << err;
  const worker_search_state& st = g_worker_states[0];
  ASSERT_NE(st.flag_buffer, nullptr);
  EXPECT_TRUE(std::all_of(st.flag_buffer, st.flag_buffer + len, [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(st.batch_in_flight);
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
  const gpu_worker& w = g_gpu_workers[0];
  EXPECT_GE(w.n_subsection_cursor, 3u);
  for (int j = 0; j < 8; ++j) {
    // r0 = 2^(64 - t), t the six highest bits of the subsection's first n.
    const uint32_t n = w.n_subsection_start[j + 1];
    const int l = std::bit_width(n) - 1;
    EXPECT_EQ(st.subsection_r0[j], uint64_t{1} << (64 - (n >> (l - 5)))) << "subsection " << j;
    EXPECT_EQ(st.subsection_bbits[j], l - 6) << "subsection " << j;
    // And they give 2^-n.
    const uint64_t p = (uint64_t{1} << 50) + 27;
    EXPECT_EQ(pow2_inverse(p, 0 - inverse_mod_2_64(p), n, st.subsection_r0[j], st.subsection_bbits[j]),
              ref_powmod((p + 1) / 2, n, p));
  }
}

TEST_F(WorkerHooks, GpuNumberPerWorker) {
  // -d 1 with three workers: all on GPU 1 (not a device here).
  setup(dense_proth, 3, 1);
  for (int w = 0; w < 3; ++w) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(search_worker_begin(w), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GPU 1 not compute-capable.\n") << "worker " << w;
    EXPECT_EQ(g_worker_states[w].flag_buffer, nullptr);
    rt_get_last_error();
  }
  EXPECT_EQ(host_test_live_allocations(), live_before);
}

TEST_F(WorkerHooks, WorkerIUsesGpuI) {
  setup(dense_proth, 3);
  const std::string want[] = {"", "GPU 1 not compute-capable.\n", "GPU 2 not compute-capable.\n"};
  for (int w = 0; w < 3; ++w) {
    testing::internal::CaptureStderr();
    const uint32_t len = search_worker_begin(w);
    const std::string err = testing::internal::GetCapturedStderr();
    if (w == 0) {
      EXPECT_GT(len, 0u);
      EXPECT_EQ(err.rfind("Detected GPU 0: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(err, want[w]);
    }
    rt_get_last_error();
  }
}

// The driver's two batch buffers and the pointers the hooks may swap.
struct batch_buffers {
  explicit batch_buffers(uint32_t len) : one(len), two(len), batch(one.data()), previous(two.data()) {}
  std::vector<uint64_t> one, two;
  uint64_t* batch;
  uint64_t* previous;
  void fill(const std::vector<uint64_t>& from, size_t at, size_t n) {
    std::copy(from.begin() + static_cast<long>(at), from.begin() + static_cast<long>(at + n), batch);
  }
};

// Feeds `primes` through the pipeline in full batches and drains the rest,
// as the driver does: into whatever buffer the hooks hand back. That buffer
// is zeroed after every call, so a pipeline that still needed it (its
// batch not yet confirmed) would confirm zeros instead of the primes.
struct pipeline_log {
  std::vector<std::string> after_call; // factors file after each call
  std::vector<size_t> launches;         // launches of each call
};
pipeline_log run_pipeline(const std::vector<uint64_t>& primes, uint32_t len, batch_buffers& buf,
                          const std::function<std::string()>& text) {
  pipeline_log log;
  size_t at = 0;
  host_test_log_launches(true);
  for (; at + len <= primes.size(); at += len) {
    buf.fill(primes, at, len);
    const uint64_t* sent = buf.batch;
    search_worker_batch(0, &buf.batch, &buf.previous, len);
    EXPECT_EQ(buf.previous, sent) << "the batch sent is the one kept";
    EXPECT_NE(buf.batch, buf.previous);
    // The buffer handed back is never the one the kernels read now; on the
    // host device every batch after the first is written into the device's
    // own memory and launched there.
    const gpu_worker& w = g_gpu_workers[0];
    EXPECT_NE(buf.batch, w.batch_P);
    if (at > 0) {
      EXPECT_EQ(w.batch_P, sent) << "batch at " << at << " launched in place";
    }
    std::fill(buf.batch, buf.batch + len, uint64_t{0});
    log.after_call.push_back(text());
    log.launches.push_back(host_test_take_launch_log().size());
  }
  const uint32_t filled = static_cast<uint32_t>(primes.size() - at);
  buf.fill(primes, at, filled);
  search_worker_drain(0, &buf.batch, &buf.previous, filled, len);
  log.after_call.push_back(text());
  log.launches.push_back(host_test_take_launch_log().size());
  host_test_log_launches(false);
  return log;
}

TEST_F(WorkerHooks, PipelineGivesTheFactorsOfASinglePass) {
  for (const hooks_case& c : {dense_proth, dense_riesel}) {
    SCOPED_TRACE(c.what);
    dir.write("factors.txt", "");
    setup(c, 2, 0); // -d 0: both workers on device 0
    testing::internal::CaptureStderr();
    const uint32_t len = search_worker_begin(0);
    ASSERT_EQ(search_worker_begin(1), len);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(len, 0u);
    const uint32_t filled = len / 3 + 1;
    // At least three full batches, and enough primes for a few dozen lines.
    const uint32_t full = std::max<uint32_t>(3, (6000 + len - 1) / len);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin, full * len + filled);
    batch_buffers buf(len);
    testing::internal::CaptureStderr();
    const pipeline_log log = run_pipeline(primes, len, buf, [&] { return factors_text(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no computation errors";
    const std::string piped = factors_text();
    EXPECT_FALSE(g_worker_states[0].batch_in_flight);

    // The single pass, batch by batch on worker 1: the same lines in the same order.
    switch_factors("single.txt");
    std::string single;
    std::vector<std::string> per_batch;
    for (size_t at = 0; at < primes.size(); at += len) {
      std::vector<uint64_t> b(len, 0);
      const size_t n = std::min<size_t>(len, primes.size() - at);
      std::copy(primes.begin() + static_cast<long>(at), primes.begin() + static_cast<long>(at + n), b.begin());
      for (size_t i = n; i < len; ++i) b[i] = drain_fill_value(b[n - 1]);
      gpu_sieve_batch(b.data(), len, 1);
      gpu_collect_flags(1, g_worker_states[1].flag_buffer, len);
      confirm_batch(1, b.data(), static_cast<uint32_t>(n));
      fflush(g_products.factors_stream);
      per_batch.push_back(dir.read("single.txt"));
    }
    single = dir.read("single.txt");
    EXPECT_EQ(piped, single);

    // The first call only launches; each later call confirms the batch before.
    ASSERT_EQ(log.after_call.size(), full + 1);
    ASSERT_EQ(per_batch.size(), full + 1);
    EXPECT_EQ(log.after_call[0], "");
    for (uint32_t b = 1; b < full; ++b) EXPECT_EQ(log.after_call[b], per_batch[b - 1]) << "after call " << b;
    EXPECT_EQ(log.after_call[full], per_batch[full]) << "the drain confirms the last two batches";
    for (size_t n : log.launches) EXPECT_GT(n, 1u);

    // And the brute force.
    std::string brute;
    for (uint64_t p : primes) brute += reference_lines(p, g_gpu_workers[0]);
    EXPECT_EQ(piped, brute);
    EXPECT_GT(std::count(piped.begin(), piped.end(), '\n'), 30);
    EXPECT_EQ(g_products.factor_count, 2 * static_cast<uint32_t>(std::count(piped.begin(), piped.end(), '\n')));
    finish();
  }
}

TEST_F(WorkerHooks, DrainFillsThePartialBatch) {
  setup(dense_proth);
  testing::internal::CaptureStderr();
  const uint32_t len = search_worker_begin(0);
  testing::internal::GetCapturedStderr();
  // The last prime one above a multiple of 3 gets +2, two above gets +4.
  std::vector<uint64_t> candidates = ref_primes_from(g_config.pmin, 64);
  for (int residue : {1, 2}) {
    uint64_t last = 0;
    for (uint64_t p : candidates)
      if (static_cast<int>(p % 3) == residue) last = p;
    ASSERT_NE(last, 0u);
    batch_buffers buf(len);
    uint64_t* const completed = buf.batch;
    for (uint32_t i = 0; i < 4; ++i) buf.batch[i] = candidates[i];
    buf.batch[4] = last;
    search_worker_drain(0, &buf.batch, &buf.previous, 5, len);
    const uint64_t fill = last + (residue == 1 ? 2 : 4);
    EXPECT_EQ(fill % 3, 0u);
    EXPECT_EQ(drain_fill_value(last), fill);
    ASSERT_EQ(buf.previous, completed) << "the completed batch is the one kept";
    EXPECT_EQ(completed[4], last);
    for (uint32_t i = 5; i < len; ++i) ASSERT_EQ(completed[i], fill) << "entry " << i;
    EXPECT_FALSE(g_worker_states[0].batch_in_flight);
  }
  // 7 gives 9, 11 gives 15.
  EXPECT_EQ(drain_fill_value(7), 9u);
  EXPECT_EQ(drain_fill_value(11), 15u);
}

TEST_F(WorkerHooks, DrainsWithNothingNewWriteNothingTwice) {
  setup(dense_riesel);
  testing::internal::CaptureStderr();
  const uint32_t len = search_worker_begin(0);
  testing::internal::GetCapturedStderr();
  const std::vector<uint64_t> primes = ref_primes_from(g_config.pmin, 2 * len);
  batch_buffers buf(len);
  host_test_log_launches(true);
  // A drain with nothing in flight does nothing.
  search_worker_drain(0, &buf.batch, &buf.previous, 0, len);
  EXPECT_TRUE(host_test_take_launch_log().empty());
  for (int b = 0; b < 2; ++b) {
    buf.fill(primes, b * len, len);
    search_worker_batch(0, &buf.batch, &buf.previous, len);
  }
  host_test_take_launch_log();
  const std::string before = factors_text();
  // filled = 0 with a batch in flight: collect and confirm it, launch nothing.
  const uint64_t* const kept = buf.previous;
  search_worker_drain(0, &buf.batch, &buf.previous, 0, len);
  EXPECT_EQ(buf.previous, kept) << "nothing sent, nothing swapped";
  EXPECT_TRUE(host_test_take_launch_log().empty());
  const std::string after = factors_text();
  std::string want = before;
  for (uint32_t i = len; i < 2 * len; ++i) want += reference_lines(primes[i], g_gpu_workers[0]);
  EXPECT_EQ(after, want);
  EXPECT_NE(after, before);
  EXPECT_FALSE(g_worker_states[0].batch_in_flight);
  // A second drain (the end right after a checkpoint).
  search_worker_drain(0, &buf.batch, &buf.previous, 0, len);
  EXPECT_TRUE(host_test_take_launch_log().empty());
  EXPECT_EQ(factors_text(), after);
  // Batches after a drain start the pipeline again: the first only launches.
  buf.fill(primes, 0, len);
  search_worker_batch(0, &buf.batch, &buf.previous, len);
  EXPECT_EQ(factors_text(), after);
  EXPECT_TRUE(g_worker_states[0].batch_in_flight);
  search_worker_drain(0, &buf.batch, &buf.previous, 0, len);
  std::string again;
  for (uint32_t i = 0; i < len; ++i) again += reference_lines(primes[i], g_gpu_workers[0]);
  EXPECT_EQ(factors_text(), after + again);
}

// A composite v = 3w with v | k*2^m + sign for a small k, whose prime
// predecessor q (q + 2 or q + 4 = v) makes v the drain's filling value.
struct filler_plant {
  uint64_t q, v, k;
  uint32_t m;
};
filler_plant plant_filler(uint32_t m0, int sign, uint64_t kmax, uint64_t pmin, std::mt19937_64& rng) {
  const unsigned __int128 top = uint64_t{1} << 62;
  for (uint32_t m = m0; m < m0 + 4; ++m) {
    uint64_t c = ((uint64_t{1} << (m > 62 ? m - 62 : 0)) + 2 * (rng() % 512)) | 1;
    for (int tries = 0; tries < 2000000; ++tries, c += 2) {
      if (c % 3 == 0) continue;
      uint64_t inv = 1;
      for (uint64_t b = (c + 1) / 2, e = m; e; e >>= 1, b = b * b % c)
        if (e & 1) inv = inv * b % c;
      const uint64_t k0 = sign > 0 ? (c - inv) % c : inv;
      uint64_t k = (k0 & 1) ? k0 : k0 + c;
      const unsigned __int128 low = (static_cast<unsigned __int128>(pmin) * c >> m) + 1;
      const uint64_t lower = low > kmax ? kmax + 1 : static_cast<uint64_t>(low);
      if (k < lower) k += (lower - k + 2 * c - 1) / (2 * c) * (2 * c);
      if (k > kmax) continue;
      const unsigned __int128 n = (static_cast<unsigned __int128>(k) << m) + 1 - (sign > 0 ? 0 : 2);
      if (n % 3 != 0) continue;
      const uint64_t v = static_cast<uint64_t>(n / c);
      if (n / c >= top || v < pmin + 4) continue;
      for (uint64_t d : {2u, 4u})
        if (drain_fill_value(v - d) == v && ref_is_prime(v - d)) return {v - d, v, k, m};
    }
  }
  return {0, 0, 0, 0};
}

// With candidate rows every pair in range would be written, even one of a
// filling value: the drain must confirm only the primes it was given.
TEST_F(WorkerHooks, FillingValuesNeverGiveFactorLines) {
  std::mt19937_64 rng(random_seed);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed));
  for (int sign : {+1, -1}) {
    SCOPED_TRACE(sign);
    const hooks_case c{"rows", 1, 2049, 64, 1064, sign, uint64_t{1} << 59};
    dir.write("factors.txt", "");
    setup(c);
    ASSERT_EQ(g_search.nstep, 48u) << setup_out;
    // Every term a candidate.
    candidate_rows_alloc();
    for (uint32_t r = 0; r < g_products.row_count; ++r) memset(g_products.candidate_rows[r], 0xFF, g_products.row_bytes);
    testing::internal::CaptureStderr();
    const uint32_t len = search_worker_begin(0);
    testing::internal::GetCapturedStderr();
    const filler_plant f = plant_filler(64, sign, c.kmax, c.pmin, rng);
    ASSERT_NE(f.q, 0u) << "no filling value with a divisor found";
    ASSERT_EQ(ref_residue(f.v, f.m, sign), f.k);
    std::vector<uint64_t> primes = ref_primes_from(c.pmin, 6);
    primes.push_back(f.q);
    batch_buffers buf(len);
    buf.fill(primes, 0, primes.size());
    testing::internal::CaptureStderr();
    search_worker_drain(0, &buf.batch, &buf.previous, static_cast<uint32_t>(primes.size()), len);
    const uint64_t* const batch = buf.previous; // the completed batch
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The GPU did flag the filling value...
    EXPECT_NE(g_worker_states[0].flag_buffer[primes.size()], 0) << "v=" << f.v << " k=" << f.k << " m=" << f.m;
    EXPECT_EQ(batch[primes.size()], f.v);
    // ... but only the primes' own lines are written.
    std::string want;
    for (uint64_t p : primes) want += reference_lines(p, g_gpu_workers[0]);
    const std::string got = factors_text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find(std::to_string(f.v) + " | "), std::string::npos) << got;
    finish();
  }
}

TEST_F(WorkerHooks, EndReleasesTheDeviceMemory) {
  setup(dense_proth, 2, 0);
  testing::internal::CaptureStderr();
  const uint32_t len = search_worker_begin(0);
  search_worker_begin(1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(host_test_live_allocations(), live_before + 8);
  const std::vector<uint64_t> primes = ref_primes_from(g_config.pmin, len);
  batch_buffers buf(len);
  buf.fill(primes, 0, len);
  search_worker_batch(0, &buf.batch, &buf.previous, len);
  search_worker_drain(0, &buf.batch, &buf.previous, 0, len);
  search_worker_end(0);
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
  EXPECT_NE(g_worker_states[0].flag_buffer, nullptr) << "the flag buffer stays until search_finish";
  search_worker_end(1);
  EXPECT_EQ(host_test_live_allocations(), live_before);
  testing::internal::CaptureStdout();
  search_finish(g_config.pmax);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Found ", 0), 0u) << out;
  EXPECT_EQ(g_worker_states, nullptr);
  free(g_gpu_workers);
  g_gpu_workers = nullptr;
  set_up = false;
}

} // namespace
