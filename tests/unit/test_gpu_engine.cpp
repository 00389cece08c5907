// The GPU engine's host side on the host backend, its rules and set-up: the
// sizing rules (threads per multiprocessor, kernel_nstep, the subsection
// table, the member choice, the runtime probe's verdicts) against their
// formulas and examples; gpu_prepare_params with its messages and refusals;
// gpu_open_device with its messages, the memory check, the allocation retry
// loop (host_test_fail_allocations, sleeps taken over below), page-locked
// memory, blocking synchronisation and errors left pending; and the
// constants a launch sees. The fixture and the references are in
// gpu_engine_fixture.h; the launch walk and the flags in
// test_gpu_launch_walk.cpp; errors, limits and the self-test in
// test_gpu_engine_limits.cpp.
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "tests/unit/gpu_engine_fixture.h"

// While a test asks for it, nanosleep only records the request
// (gpu_engine_fixture.h).
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (gpu_engine_test::fake_sleep.load()) {
    std::lock_guard<std::mutex> g(gpu_engine_test::sleep_lock);
    gpu_engine_test::sleeps_ms.push_back(static_cast<long>(req->tv_sec) * 1000 + req->tv_nsec / 1000000);
    return 0;
  }
  return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

namespace gpu_engine_test {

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

// Without blocking synchronisation the flag copy polls the stream, sleeping
// between looks, and still returns the whole batch's flags.
// Page-locked host memory that cannot be had is the host's memory, not the
// GPU's: it is named as such, and not waited for.
TEST_F(GpuEngine, PageLockedMemoryFailureIsNamedAndNotRetried) {
  threadsafe_death_tests style;
  prepare(basic); // a resumed run: GPU memory would be waited for
  const uint32_t len = 128 * cpus();
  EXPECT_EXIT((report_live_at_exit(), host_test_fail_host_allocations(1), gpu_open_device(0, 0, 1), exit(7)),
              testing::ExitedWithCode(1),
              regex_literal(" multiprocessors.\nCannot allocate " + std::to_string(8 * size_t{len}) +
                            " bytes of page-locked host memory for GPU 0: out of memory\nlive=0\n"));
}

TEST_F(GpuEngine, BlockingSyncFailureIsReportedAndTheCopyStillWaits) {
  engine_case c{"dense", 2, 0, 1, 1, (uint64_t{1} << 31) - 1, 1000, 3064, 1, uint64_t{1} << 44, 20};
  prepare(c);
  host_test_fail_binding(0, host_error_set_on_active_process);
  std::string err;
  const uint32_t len = open(0, 0, 1, &err);
  host_test_fail_binding(0, 0);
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

// An error left pending by an earlier, unrelated call is cleared at set-up:
// it does not turn blocking synchronisation off, and no message blames the
// drivers. A sticky one means the device has failed: the run ends.
TEST_F(GpuEngine, AnUnrelatedPendingErrorLeavesBlockingSyncOn) {
  threadsafe_death_tests style;
  prepare(basic);
  host_rt_set_device(5); // invalid device ordinal, left pending
  std::string err;
  ASSERT_EQ(open(0, 0, 1, &err), 128 * cpus());
  EXPECT_TRUE(g_gpu_workers[0].blocking_sync);
  EXPECT_EQ(err.find("Blocking sync"), std::string::npos) << err;
  EXPECT_EQ(rt_get_last_error(), 0);
  gpu_close_device(0);
  // A launch on no arrays at all: an illegal address, shown by the query.
  EXPECT_EXIT((rt_launch(kern_d_start_ns, 1, {}, nullptr), rt_stream_query(nullptr), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150),
              regex_literal("GPU 0 failed: CUDA error 700: an illegal memory access was encountered (before the "
                            "set-up)."));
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
    const kv_constants got = g_gpu_workers[0].constants;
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
    // Every launch of a batch carries exactly these constants.
    host_test_log_launches(true);
    run_batch(ref_primes_from(c.pmin, len));
    const auto log = host_test_take_launch_log();
    host_test_log_launches(false);
    ASSERT_GE(log.size(), 2u);
    for (const host_launch_record& r : log) EXPECT_EQ(memcmp(&r.constants, &got, sizeof got), 0) << rt_kernel_name(r.kernel);
    const ref_table t = ref_subsections(c.nmin, c.nmax, ks);
    EXPECT_EQ(w.n_subsection_cursor, t.cursor);
    for (int j = 0; j < 9; ++j) EXPECT_EQ(w.n_subsection_start[j], t.e[j]) << "entry " << j;
    gpu_close_device(0);
  }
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

} // namespace gpu_engine_test
