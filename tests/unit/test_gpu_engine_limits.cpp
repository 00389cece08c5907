// The GPU engine's failures and limits on the host backend: runtime errors
// end the process with the CUDA error and free nothing twice, the binding's
// failures, the batch length within the grid limit, a device without code
// for it, and the device self-test (every member passes; a faulty device is
// refused).
#include "tests/unit/gpu_engine_fixture.h"

namespace gpu_engine_test {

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

} // namespace gpu_engine_test
