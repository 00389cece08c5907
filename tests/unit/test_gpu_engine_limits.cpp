// The GPU engine's failures and limits on the host backend: runtime errors
// and batches past the arrays end the process, the binding's failures, the
// batch length within the grid limit, a device without code for it, the
// sizing from the resident-thread limit and its set-up line, sticky faults
// mid-run, and the device self-test (every member passes, a faulty device is
// refused, the test covers the grid, two workers on one device).
#include "tests/unit/gpu_engine_fixture.h"

namespace gpu_engine_test {

// ---- runtime errors end the process --------------------------------------------------

TEST_F(GpuEngine, RuntimeErrorsEndTheProcess) {
  threadsafe_death_tests style;
  prepare(basic);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  const std::vector<uint64_t> primes(len + 128, (uint64_t{1} << 44) + 7);
  std::vector<uint8_t> flags(len + 128);
  // A batch past the arrays, or not of whole blocks, is the engine's own
  // refusal: on a GPU nothing would check the grid's reach.
  const std::string arrays = " entries does not fit the device arrays of " + std::to_string(len) +
                             " entries (whole blocks of 128).\nlive=0\n";
  const struct {
    uint32_t batch, copy; // 0: no copy
    const char* what;
  } rows[] = {{len + 128, 0, "a batch of "}, {len + 1, 0, "a batch of "}, {100, 0, "a batch of "},
              {len - 64, 0, "a batch of "}, {0, 0, "a batch of "}, {len, len + 1, "a flag copy of "},
              {len, len + 128, "a flag copy of "}, {len, 64, "a flag copy of "}};
  for (const auto& r : rows) {
    const uint32_t n = r.copy ? r.copy : r.batch;
    EXPECT_EXIT((report_live_at_exit(), gpu_sieve_batch(primes.data(), r.batch, 0),
                 r.copy ? gpu_collect_flags(0, flags.data(), r.copy) : void(), exit(7)),
                testing::ExitedWithCode(1), regex_literal("Error: " + std::string(r.what) + std::to_string(n) + arrays))
        << r.what << n;
  }
  // The strict backend would have caught it too, as a fault: a grid past
  // the arrays is an illegal address.
  {
    const gpu_worker& w = g_gpu_workers[0];
    gpu_kernel_args a{w.P, w.Ps, w.K, 0, w.factor_found_arr, 0, w.constants};
    EXPECT_EXIT((rt_launch(kern_d_start_ns, len / 128 + 1, a, w.stream), gpu_collect_flags(0, flags.data(), len)),
                testing::ExitedWithCode(256 - 150),
                regex_literal("Cuda error: getting factors found: an illegal memory access was encountered\n"));
  }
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
  const std::string failed =
      "Cuda error: cudaSetDevice(0): CUDA-capable device(s) is/are busy or unavailable\n"
      "GPU 0 failed: CUDA error 46: CUDA-capable device(s) is/are busy or unavailable (cudaSetDevice). Nothing more "
      "can run on it in this process; run the program again to resume from the last checkpoint.\n";
  EXPECT_EXIT((host_test_fail_binding(host_error_devices_unavailable, 0), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150), regex_literal(failed));
  // An error already pending is no reason to skip the binding either.
  EXPECT_EXIT((rt_set_device(7), host_test_fail_binding(host_error_devices_unavailable, 0), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150), regex_literal(failed));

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
                                     "d_check_more_ns_small_kmax_fermi gave wrong flags for 1 of " +
                                     std::to_string(256 * cpus()) +
                                     " entries \\(entry 0 in block 0, p = [0-9]+: 0x0[0-3] instead of 0x0[0-3]\\). "
                                     "The device cannot be trusted with this run.\nlive=0\n"));
  host_test_fault_member(kern_d_check_more_ns_32);
  self_test_forget();
  std::string err;
  EXPECT_EQ(open(0, 0, 1, &err), 128 * cpus());
  EXPECT_EQ(err.find("self-test"), std::string::npos) << err;
  host_test_fault_member(-1);
}

// ---- sizing from the resident-thread limit ----------------------------------------

// Without -m a batch is one full wave: threads per multiprocessor are the
// device's resident-thread limit (cudaDevAttrMaxThreadsPerMultiProcessor),
// from the CUDA programming guide's table of compute capabilities. 2048 on
// a device of 1536 would run 1.33 waves, the second two-thirds empty.
TEST(EngineRules, ThreadsPerMultiprocessorFromTheResidentLimit) {
  const struct {
    const char* card;
    int major, minor, resident, multiprocessors;
    uint32_t mthreads, want;
  } rows[] = {
      {"7.5, RTX 2080 Ti", 7, 5, 1024, 68, 0, 1024},    {"8.0, A100", 8, 0, 2048, 108, 0, 2048},
      {"8.6, RTX 3090", 8, 6, 1536, 82, 0, 1536},       {"9.0, H100 SXM", 9, 0, 2048, 132, 0, 2048},
      {"12.0, RTX 5090", 12, 0, 1536, 170, 0, 1536},    {"8.9, RTX 4090", 8, 9, 1536, 128, 0, 1536},
      {"-m 4096 on 8.6", 8, 6, 1536, 82, 4096, 4096},    {"-m 1 on 7.5", 7, 5, 1024, 68, 1, 128},
      {"a limit not a whole block", 8, 6, 1500, 82, 0, 1408}, {"no limit known", 8, 6, 0, 82, 0, 2048},
      {"1.3 keeps its rule", 1, 3, 1024, 30, 0, 768},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.card);
    const uint32_t tpm = gpu_threads_per_mp(r.mthreads, r.major, r.minor, r.resident);
    EXPECT_EQ(tpm, r.want);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpu_fit_threads_per_mp(tpm, r.multiprocessors), tpm) << "within the grid limit";
    testing::internal::GetCapturedStderr();
    const uint64_t batch = uint64_t{tpm} * static_cast<uint32_t>(r.multiprocessors);
    if (r.mthreads == 0 && r.resident >= 128 && r.major >= 2) {
      const uint64_t wave = uint64_t(r.resident) / 128 * 128 * static_cast<uint32_t>(r.multiprocessors);
      EXPECT_EQ(batch % wave, 0u) << "whole waves";
      EXPECT_EQ(batch / wave, 1u);
    }
  }
  EXPECT_EQ(gpu_threads_per_mp(0, 2, 0), 2048u) << "without a limit, the old rule";
}

// The set-up line says what was chosen and why, on standard output.
TEST_F(GpuEngine, SizingLineSaysWhatWasChosen) {
  const struct {
    int resident;
    uint32_t mthreads, tpm;
    const char* why;
  } rows[] = {{1536, 0, 1536, "the resident-thread limit: one full wave per launch"},
              {1024, 0, 1024, "the resident-thread limit: one full wave per launch"},
              {0, 0, 2048, "the resident-thread limit: one full wave per launch"},
              {1536, 3, 384, "asked for 3"}};
  for (const auto& r : rows) {
    engine_case c = basic;
    c.major = 8;
    c.minor = 6;
    prepare(c);
    host_test_set_resident_threads(r.resident);
    testing::internal::CaptureStdout();
    const uint32_t len = open(0, 0, r.mthreads);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, r.tpm * cpus());
    EXPECT_EQ(out, "GPU 0: " + std::to_string(r.tpm) + " threads per multiprocessor (" + r.why + "), batches of " +
                       std::to_string(len) + " primes\n");
    EXPECT_EQ(g_gpu_workers[0].kernel_nstep, ref_kernel_nstep(g_search.nstep, r.tpm, 8, g_search.nmin, g_search.nmax));
    gpu_close_device(0);
  }
}

// ---- sticky faults -------------------------------------------------------------------

// A kernel that faults mid-run (the watchdog, an illegal address, a launch
// failure, an ECC error): the error is sticky, so nothing is retried in the
// process; the run ends naming the GPU, with status -150 (the BOINC build
// exits temporarily instead, tests/e2e), and the arrays are freed.
TEST_F(GpuEngine, StickyFaultMidRunEndsTheRun) {
  threadsafe_death_tests style;
  prepare(basic);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  const std::vector<uint64_t> primes = ref_primes_from(basic.pmin, len);
  std::vector<uint8_t> flags(len);
  const struct {
    int error;
    const char* text;
  } rows[] = {{host_error_launch_timeout, "the launch timed out and was terminated"},
              {host_error_illegal_address, "an illegal memory access was encountered"},
              {host_error_launch_failure, "unspecified launch failure"},
              {host_error_ecc_uncorrectable, "uncorrectable ECC error encountered"}};
  for (const auto& r : rows) {
    const std::string e = std::to_string(r.error);
    // Into the middle of the third batch: two run well, the fault shows at
    // the third's flag copy.
    EXPECT_EXIT((report_live_at_exit(), host_test_log_launches(true), gpu_sieve_batch(primes.data(), len, 0),
                 host_test_inject_fault(r.error, static_cast<int64_t>(3 * host_test_take_launch_log().size() / 2)),
                 gpu_collect_flags(0, flags.data(), len), gpu_sieve_batch(primes.data(), len, 0),
                 gpu_collect_flags(0, flags.data(), len), gpu_sieve_batch(primes.data(), len, 0),
                 gpu_collect_flags(0, flags.data(), len), exit(7)),
                testing::ExitedWithCode(256 - 150),
                regex_literal(std::string("Cuda error: getting factors found: ") + r.text + "\nGPU 0 failed: CUDA error " +
                              e + ": " + r.text +
                              " (getting factors found). Nothing more can run on it in this process; run the program "
                              "again to resume from the last checkpoint.\nlive=0\n"))
        << r.text;
  }
}

// ---- the self-test covers the grid ---------------------------------------------------

// The run's member, tested with the run's kernel_nstep and kmax over two
// blocks per multiprocessor, with hits and misses in the known answer; a
// member that writes no flags, or is wrong in block 1 only, fails it.
TEST_F(GpuEngine, SelfTestCoversTheGrid) {
  threadsafe_death_tests style;
  prepare(basic);
  const gpu_kernel member = gpu_choose_member(g_search.kmax, g_search.nstep, 2);
  ASSERT_GT(open(0, 0, 1), 0u); // one block per multiprocessor: the test takes arrays of its own
  const gpu_worker& w = g_gpu_workers[0];
  const size_t live = host_test_live_allocations();
  self_test_result t = self_test_member(0, member);
  EXPECT_EQ(host_test_live_allocations(), live) << "the test's own arrays are freed";
  EXPECT_EQ(t.mismatches, 0u);
  EXPECT_EQ(t.entries, 256 * cpus());
  EXPECT_EQ(self_test_blocks(static_cast<int>(cpus())), 2 * cpus());
  EXPECT_EQ(t.kernel_nstep, w.kernel_nstep) << "the run's span";
  EXPECT_TRUE(t.run_kmax);
  EXPECT_EQ(t.kmax, g_search.kmax);
  EXPECT_GT(t.flagged, 0u);
  EXPECT_LT(t.flagged, 128u);
  const struct {
    host_fault_mode mode;
    const char* what;
  } faults[] = {{host_fault_no_flags, "writes no flags"}, {host_fault_block1, "wrong in block 1 only"},
                {host_fault_flip_first, "wrong in entry 0"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    host_test_fault_member(member, f.mode);
    t = self_test_member(0, member);
    host_test_fault_member(-1);
    ASSERT_GT(t.mismatches, 0u);
    if (f.mode == host_fault_no_flags) {
      EXPECT_EQ(t.mismatches, t.flagged * 2 * cpus()) << "every flagged entry of every block";
      EXPECT_EQ(t.got, 0);
    } else {
      EXPECT_EQ(t.mismatches, 1u);
      EXPECT_EQ(t.first_entry, f.mode == host_fault_block1 ? 128u : 0u);
      EXPECT_EQ(t.got ^ t.want, 1);
    }
  }
  // Through the set-up: the run ends before its first batch.
  gpu_close_device(0);
  EXPECT_EXIT((self_test_forget(), host_test_fault_member(member, host_fault_block1), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150),
              testing::ContainsRegex(std::string("GPU 0 failed its self-test: ") + rt_kernel_name(member) +
                                     " gave wrong flags for 1 of [0-9]+ entries \\(entry 128 in block 1, "));
  EXPECT_EXIT((self_test_forget(), host_test_fault_member(member, host_fault_no_flags), gpu_open_device(0, 0, 1)),
              testing::ExitedWithCode(256 - 150),
              testing::ContainsRegex(std::string("GPU 0 failed its self-test: ") + rt_kernel_name(member) +
                                     " gave wrong flags for [0-9]+ of [0-9]+ entries \\(entry [0-9]+ in block 0, p = "
                                     "[0-9]+: 0x00 instead of 0x0[1-3]\\)"));
}

// Every member, run by two workers at once on the one device (each with its
// own stream on its own thread, as -t 2 -d 0 does): every flag byte of both
// is the reference's. The self-test runs first for each member.
TEST_F(GpuEngine, EachMemberWithTwoWorkersOnOneDevice) {
  const struct {
    engine_case c;
    gpu_kernel member;
  } rows[] = {
      // Dense parameter sets (nstep given where the set-up's would leave
      // almost no hits), so that a flag read before its batch ran shows.
      {{"generic", 2, 0, 1, 1, (uint64_t{1} << 40) - 1, 1000, 4000, 1, uint64_t{1} << 52, 0}, kern_d_check_more_ns},
      {{"small kmax", 1, 3, 1, 1, (uint64_t{1} << 30) - 1, 1000, 4000, -1, uint64_t{1} << 44, 20},
       kern_d_check_more_ns_small_kmax},
      {{"32", 1, 3, 1, 1, (uint64_t{1} << 30) - 1, 1000, 6000, 1, uint64_t{1} << 40, 32}, kern_d_check_more_ns_32},
      {{"24", 1, 1, 1, 1, (uint64_t{1} << 23) - 1, 1000, 4000, -1, uint64_t{1} << 36, 28}, kern_d_check_more_ns_24},
      {{"32_24", 1, 1, 1, 1, (uint64_t{1} << 23) - 1, 1000, 6000, 1, uint64_t{1} << 34, 32},
       kern_d_check_more_ns_32_24},
      {{"fermi", 2, 0, 1, 1, (uint64_t{1} << 30) - 1, 1000, 4000, 1, uint64_t{1} << 44, 20},
       kern_d_check_more_ns_small_kmax_fermi},
      {{"32 fermi", 2, 0, 1, 1, (uint64_t{1} << 30) - 1, 1000, 6000, -1, uint64_t{1} << 40, 32},
       kern_d_check_more_ns_32_fermi},
      {{"short", 2, 0, 1, 1, uint64_t{1} << 31, 5000, 5012, 1, uint64_t{1} << 40, 0}, kern_d_check_short_ns},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c.what);
    prepare(r.c, 2);
    self_test_forget();
    std::vector<uint64_t> primes[2];
    std::vector<uint8_t> flags[2][2];
    uint32_t lens[2] = {0, 0};
    gpu_kernel members[2][gpu_kernel_count];
    auto work = [&](int w) {
      lens[w] = gpu_open_device(0, w, 1 + w);
      if (lens[w] == 0) return;
      gpu_run_members(w, members[w]);
      primes[w] = ref_primes_from(r.c.pmin + 3000000 * static_cast<uint64_t>(w), 2 * lens[w]);
      for (int b = 0; b < 2; ++b) {
        flags[w][b].assign(lens[w], 0xEE);
        gpu_sieve_batch(primes[w].data() + b * lens[w], lens[w], w);
        gpu_collect_flags(w, flags[w][b].data(), lens[w]);
      }
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("self-test"), std::string::npos) << err;
    for (int w = 0; w < 2; ++w) {
      ASSERT_GT(lens[w], 0u) << err;
      EXPECT_EQ(members[w][1], r.member);
      const walk_params wp = walk_of(w);
      uint32_t hits = 0;
      for (int bt = 0; bt < 2; ++bt)
        for (uint32_t i = 0; i < lens[w]; ++i) {
          const uint64_t p = primes[w][bt * lens[w] + i];
          ASSERT_EQ(flags[w][bt][i], step_flag(wp, p)) << "worker " << w << " batch " << bt << " p=" << p;
          hits += flags[w][bt][i] != 0;
        }
      EXPECT_GT(hits, 0u) << "worker " << w;
      gpu_close_device(w);
    }
  }
}
} // namespace gpu_engine_test
