// Black box: what korvane-cuda and korvane-cuda-boinc do with a GPU they
// cannot use, and with batch sizes past the kernels' grid limit.
// - With the CUDA toolkit's stub driver in front (lib64/stubs/libcuda.so as
//   libcuda.so.1 on LD_LIBRARY_PATH), the runtime answers "CUDA driver is a
//   stub library" (error 34): the standalone program names the error, says
//   why in the "Detected GPU" line and sieves on the host backend, with the
//   factors of a brute force; the BOINC build sieves nothing and ends through
//   the client's temporary exit with that reason.
// - Without any driver (this machine) the host backend is used silently.
// - -m 1073741824 is lowered at set-up to the 65535-block limit, with a line
//   naming it, and the run's factors are the brute force's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

const std::string stub_error = "CUDA error 34: CUDA driver is a stub library";

// A folder holding libcuda.so.1, a link to the toolkit's stub driver.
struct stub_driver_dir {
  temp_dir dir;
  bool ok = false;
  stub_driver_dir() {
#ifdef KV_CUDA_STUB
    ok = access(KV_CUDA_STUB, R_OK) == 0 && symlink(KV_CUDA_STUB, dir.file("libcuda.so.1").c_str()) == 0;
#endif
  }
};

run_options options_in(const temp_dir& dir, std::vector<std::string> env = {}) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  o.env = std::move(env);
  return o;
}

// 4368190833 .. 4368194833 holds 4368192833, a factor of 2^22384+1.
const std::vector<std::string> window = {"-p", "4368190833", "-P", "4368194833", "-k", "1",
                                         "-K", "1",          "-n", "1000",       "-N", "50000"};

TEST(GpuSetup, StubDriverIsNamedAndTheStandaloneProgramSievesOnTheHost) {
#ifndef KV_CUDA_STUB
  GTEST_SKIP() << "built without CUDA";
#else
  stub_driver_dir stub;
  ASSERT_TRUE(stub.ok) << "no stub driver at " << KV_CUDA_STUB;
  temp_dir dir;
  run_result r = run_program(KV_PROGRAM, window, options_in(dir, {"LD_LIBRARY_PATH=" + stub.dir.path}));
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("Thread 0 starting\nGPU not used: " + stub_error + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Detected GPU 0: CPU host backend (GPU not used: " + stub_error + "), "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nSieve complete: 4368190833 <= p < 4368194833\n"), std::string::npos) << r.err;
  const std::set<std::string> want =
      brute_force_factor_lines(ref_query(4368190833, 4368194833, 1, 1, 1000, 50000));
  ASSERT_EQ(want.count("4368192833 | 1*2^22384+1"), 1u);
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);

  // No driver at all: no GPU, nothing to report.
  temp_dir plain;
  r = run_program(KV_PROGRAM, window, options_in(plain));
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
  EXPECT_EQ(r.err.find("GPU not used"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Detected GPU 0: CPU host backend (no CUDA device"), std::string::npos) << r.err;
  EXPECT_NE(find_host_device_name(r.err), std::string::npos) << r.err;
#endif
}

TEST(GpuSetup, StubDriverEndsTheBoincBuildThroughTheTemporaryExit) {
#if !defined(KV_CUDA_STUB) || !defined(KV_BOINC_PROGRAM) || !defined(KV_BOINC_PROBE)
  GTEST_SKIP() << "built without CUDA or without the BOINC build";
#else
  stub_driver_dir stub;
  ASSERT_TRUE(stub.ok) << "no stub driver at " << KV_CUDA_STUB;
  temp_dir dir;
  run_result r = run_program(KV_BOINC_PROGRAM, window,
                             options_in(dir, {"LD_LIBRARY_PATH=" + stub.dir.path,
                                              std::string("LD_PRELOAD=") + KV_BOINC_PROBE,
                                              "KV_BOINC_PROBE_LOG=" + dir.file("probe.log"),
                                              "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_FALSE(r.timed_out);
  // A temporary exit ends with status 0; the client reads the reason from
  // the file the library writes, and starts the work unit again later.
  EXPECT_EQ(r.shell_status(), 0) << dir.read("stderr.txt");
  EXPECT_NE(dir.read("probe.log").find("temporary_exit delay=300 notice=0 reason=" + stub_error + "\n"),
            std::string::npos)
      << dir.read("probe.log");
  EXPECT_EQ(dir.read("boinc_temporary_exit"), "300\n" + stub_error + "\n");
  const std::string err = dir.read("stderr.txt");
  EXPECT_NE(err.find("GPU not used: " + stub_error + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Detected GPU"), std::string::npos) << "no CPU run in place of the GPU:\n" << err;
  EXPECT_EQ(err.find("Sieve complete"), std::string::npos) << err;
  EXPECT_FALSE(dir.exists("kvfactors.txt")) << "a result was delivered";
  EXPECT_FALSE(dir.exists("boinc_finish_called"));
#endif
}

TEST(GpuSetup, BatchLengthPastTheGridLimitIsLowered) {
  // p near 2^50 with k up to 2^36 and short n: a few factors, and a batch of
  // 8 million primes stays cheap.
  const uint64_t lo = uint64_t{1} << 50, hi = lo + 200000, kmax = (uint64_t{1} << 36) - 1;
  const std::vector<std::string> args = {"-p", std::to_string(lo), "-P", std::to_string(hi), "-k", "1", "-K",
                                         std::to_string(kmax), "-n", "64", "-N", "400", "-m", "1073741824"};
  temp_dir dir;
  run_result r = run_program(KV_PROGRAM, args, options_in(dir));
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
  EXPECT_NE(r.err.find("Threads per multiprocessor lowered from 1073741824 to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": a batch is at most 65535 blocks of 128 threads.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nSieve complete: "), std::string::npos) << r.err;
  const std::set<std::string> want = brute_force_factor_lines(ref_query(lo, hi, 1, kmax, 64, 400));
  ASSERT_GE(want.size(), 5u);
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
}

// A device that computes the run's member wrong (the host backend's
// test-only fault, KV_HOST_TEST_FAULT) is refused by the self-test before its
// first batch, in both programs; a fault in a member the run does not use is
// no reason to stop.
TEST(GpuSetup, SelfTestRefusesADeviceThatComputesWrongFlags) {
  const std::string fault = "KV_HOST_TEST_FAULT=d_check_more_ns_32_fermi"; // k 1, nstep 32 on the host's 2.0
  const std::string refusal = "GPU 0 failed its self-test: d_check_more_ns_32_fermi gave wrong flags for 1 of ";
  {
    temp_dir dir;
    run_result r = run_program(KV_PROGRAM, window, options_in(dir, {fault}));
    if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(r.shell_status(), 256 - 150) << r.err;
    EXPECT_NE(r.err.find(" multiprocessors.\n" + refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("kvfactors.txt"), "");
  }
  {
    temp_dir dir;
    run_result r = run_program(KV_PROGRAM, window, options_in(dir, {"KV_HOST_TEST_FAULT=d_check_more_ns_24"}));
    EXPECT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_EQ(r.err.find("self-test"), std::string::npos) << r.err;
    EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), std::set<std::string>{"4368192833 | 1*2^22384+1"});
  }
#ifdef KV_BOINC_PROGRAM
  {
    temp_dir dir;
    run_result r = run_program(KV_BOINC_PROGRAM, window, options_in(dir, {fault}));
    EXPECT_EQ(r.shell_status(), 256 - 150) << dir.read("stderr.txt");
    EXPECT_NE(dir.read("stderr.txt").find(refusal), std::string::npos) << dir.read("stderr.txt");
    EXPECT_EQ(dir.read("boinc_finish_called").rfind("-150", 0), 0u) << dir.read("boinc_finish_called");
    EXPECT_FALSE(dir.exists("kvfactors.txt"));
  }
#endif
}

// A kernel that faults mid-run (the host backend's planned sticky fault,
// KV_HOST_TEST_STICKY: here the display watchdog at the first batch after
// the self-test) cannot be retried in the process: the standalone program
// names the GPU and ends with status -150; the BOINC build sieves nothing
// more and exits temporarily, with no computation error, so that the client
// runs the work unit again; that rerun (without the fault) completes with the
// brute force's factor.
TEST(GpuSetup, StickyFaultMidRunEndsTheRunForARerun) {
  const std::string fault = "KV_HOST_TEST_STICKY=702@5";
  const std::string named = "Cuda error: getting factors found: the launch timed out and was terminated\n";
  const std::string reason = "GPU 0 failed: CUDA error 702: the launch timed out and was terminated (getting factors found)";
  const std::set<std::string> want = {"4368192833 | 1*2^22384+1"};
  {
    temp_dir dir;
    run_result r = run_program(KV_PROGRAM, window, options_in(dir, {fault}));
    if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(r.shell_status(), 256 - 150) << r.err;
    EXPECT_NE(r.err.find(named + reason + ". Nothing more can run on it in this process; run the program again to "
                                          "resume from the last checkpoint.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Retry"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("kvfactors.txt"), "");
    run_result again = run_program(KV_PROGRAM, window, options_in(dir));
    EXPECT_EQ(again.shell_status(), 0) << again.err;
    EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
  }
#if defined(KV_BOINC_PROGRAM) && defined(KV_BOINC_PROBE)
  {
    temp_dir dir;
    const std::vector<std::string> probe = {std::string("LD_PRELOAD=") + KV_BOINC_PROBE,
                                            "KV_BOINC_PROBE_LOG=" + dir.file("probe.log"),
                                            "ASAN_OPTIONS=verify_asan_link_order=0"};
    std::vector<std::string> env = probe;
    env.push_back(fault);
    run_result r = run_program(KV_BOINC_PROGRAM, window, options_in(dir, env));
    ASSERT_FALSE(r.timed_out);
    const std::string err = dir.read("stderr.txt");
    EXPECT_EQ(r.shell_status(), 0) << err;
    EXPECT_NE(dir.read("probe.log").find("temporary_exit delay=300 notice=0 reason=" + reason + "\n"),
              std::string::npos)
        << dir.read("probe.log");
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.find("Retry"), std::string::npos) << "no retry in the process:\n" << err;
    EXPECT_FALSE(dir.exists("boinc_finish_called")) << dir.read("boinc_finish_called");
    EXPECT_FALSE(dir.exists("kvfactors.txt"));
    run_result again = run_program(KV_BOINC_PROGRAM, window, options_in(dir, probe));
    EXPECT_EQ(again.shell_status(), 0) << dir.read("stderr.txt");
    EXPECT_EQ(dir.read("boinc_finish_called").rfind("0", 0), 0u) << dir.read("boinc_finish_called");
    EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
  }
#endif
}

// The self-test covers the grid: a member wrong only in block 1, or one that
// writes no flags at all, is refused before the first batch.
TEST(GpuSetup, SelfTestCatchesFaultsPastTheFirstBlock) {
  const struct {
    const char* fault;
    const char* text;
  } rows[] = {{"KV_HOST_TEST_FAULT=d_check_more_ns_32_fermi:block1", " entries (entry 128 in block 1, p = "},
              {"KV_HOST_TEST_FAULT=d_check_more_ns_32_fermi:no_flags", " instead of 0x0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    temp_dir dir;
    run_result r = run_program(KV_PROGRAM, window, options_in(dir, {row.fault}));
    if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(r.shell_status(), 256 - 150) << r.err;
    EXPECT_NE(r.err.find("GPU 0 failed its self-test: d_check_more_ns_32_fermi gave wrong flags for "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("kvfactors.txt"), "");
  }
}

// GPU memory that cannot be had: the BOINC build does not wait for it
// holding the GPU (up to ten minutes, for a resumed run or an even pmin as
// here), nor ends with a computation error: it exits temporarily at once,
// and the client runs the work unit again later.
TEST(GpuSetup, GpuMemoryThatCannotBeHadGivesTheBoincBuildATemporaryExit) {
#if !defined(KV_BOINC_PROGRAM) || !defined(KV_BOINC_PROBE)
  GTEST_SKIP() << "built without the BOINC build";
#else
  std::vector<std::string> even = window;
  even[1] = "4368190832"; // p_start (odd) differs from pmin: the standalone build would retry
  temp_dir dir;
  const auto start = std::chrono::steady_clock::now();
  run_result r = run_program(KV_BOINC_PROGRAM, even,
                             options_in(dir, {std::string("LD_PRELOAD=") + KV_BOINC_PROBE,
                                              "KV_BOINC_PROBE_LOG=" + dir.file("probe.log"),
                                              "ASAN_OPTIONS=verify_asan_link_order=0", "KV_HOST_TEST_FAIL_ALLOCS=1"}));
  ASSERT_FALSE(r.timed_out);
  const std::string err = dir.read("stderr.txt");
  if (err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
  EXPECT_EQ(r.shell_status(), 0) << err;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0)
      << "no wait in the process";
  EXPECT_NE(err.find("Insufficient available memory on GPU 0.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Trying again"), std::string::npos) << err;
  EXPECT_NE(dir.read("probe.log").find("temporary_exit delay=300 notice=0 reason=GPU 0 has not enough free memory "
                                       "for the batch arrays\n"),
            std::string::npos)
      << dir.read("probe.log");
  EXPECT_FALSE(dir.exists("boinc_finish_called")) << dir.read("boinc_finish_called");
#endif
}

} // namespace
