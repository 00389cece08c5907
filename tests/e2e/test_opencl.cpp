// Black box: korvane-cuda on a real OpenCL runtime, PoCL's CPU device
// (--backend=opencl lists CPU devices too). The kernels are compiled by the
// device compiler at run time and run through queues and buffers; every
// check member's factor lines are compared with the brute force (the 24-bit
// and the pre-2.0 members through the test-only KV_TEST_OPENCL_CAPABILITY),
// as are short n ranges, Proth and Riesel, an input file and two workers on
// one device. A stopped and resumed run gives the lines of a whole one. The
// self-test catches a fault planted in the device code, a source that does
// not build is reported with its log, and without an OpenCL library the
// program sieves on the host backend and says why. The tests that need
// PoCL skip, with the program's reason, where it is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

constexpr int status_of(int code) { return code & 0xff; }
const int bad_device = status_of(-150);

// PoCL keeps its compiled kernels here, under the build folder, so that only
// the first run of a suite pays for the compile.
std::vector<std::string> opencl_env(std::vector<std::string> more = {}) {
  more.push_back(std::string("POCL_CACHE_DIR=") + KV_POCL_CACHE_DIR);
  return more;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args, std::vector<std::string> env = {},
                  double timeout_s = 120) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = timeout_s;
  o.env = opencl_env(std::move(env));
  return run_program(KV_PROGRAM, args, o);
}

// Empty when an OpenCL device is there, else why not (the program's words).
const std::string& no_opencl_reason() {
  static const std::string reason = [] {
#ifndef KV_HAVE_OPENCL
    return std::string("built without the OpenCL backend");
#else
    temp_dir dir;
    const run_result r = run_in(dir, {"--backend=opencl", "--list-devices"});
    if (r.shell_status() == 0 && r.out.find("0: OpenCL, ") != std::string::npos) return std::string();
    return "no OpenCL device (PoCL: pocl-opencl-icd): " + r.err;
#endif
  }();
  return reason;
}

#define REQUIRE_OPENCL()                                                        \
  do {                                                                          \
    if (!no_opencl_reason().empty()) GTEST_SKIP() << no_opencl_reason();        \
  } while (0)

struct member_case {
  const char* what;
  factor_query q;
  std::vector<std::string> extra; // options after the ranges
  std::string capability;         // KV_TEST_OPENCL_CAPABILITY, empty: the default 2.0
  size_t min_lines;
  std::string known; // a line that must be among them, or empty
  // The terms of an input file (-i in.abcd), which then decide what is
  // reported; empty: no file, the small-factor test decides.
  std::set<std::pair<uint64_t, uint32_t>> listed = {};
};

// An ABCD file of the terms, Proth or Riesel.
std::string abcd_of(const std::set<std::pair<uint64_t, uint32_t>>& terms, int sign) {
  std::map<uint64_t, std::vector<uint32_t>> blocks;
  for (const auto& [k, n] : terms) blocks[k].push_back(n);
  std::string text;
  for (const auto& [k, ns] : blocks) {
    text += "ABCD " + std::to_string(k) + "*2^$a" + (sign > 0 ? "+" : "-") + "1 [" + std::to_string(ns[0]) + "]\n";
    for (size_t j = 1; j < ns.size(); ++j) text += std::to_string(ns[j] - ns[j - 1]) + "\n";
  }
  return text;
}

std::vector<std::string> command_of(const factor_query& q, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--backend=opencl", "-p", std::to_string(q.pmin), "-P", std::to_string(q.pmax),
                                   "-k", std::to_string(q.kmin), "-K", std::to_string(q.kmax),
                                   "-n", std::to_string(q.nmin), "-N", std::to_string(q.nmax)};
  if (q.sign < 0) args.push_back("-R");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void expect_factors_of(const run_result& r, const temp_dir& dir, const std::set<std::string>& want) {
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("Detected GPU 0: OpenCL "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nSieve complete: "), std::string::npos) << r.err;
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
  EXPECT_EQ(factor_line_list(dir.read("kvfactors.txt")).size(), want.size()) << "repeated lines";
}

const std::vector<std::string> small_qmax = {"-Q", "16777216"};

} // namespace

TEST(OpenCL, ListsItsDevicesAndNamesThemWhenDetected) {
  REQUIRE_OPENCL();
  temp_dir dir;
  const run_result r = run_in(dir, {"--backend=opencl", "--list-devices"});
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  const std::regex line("(^|\n)0: OpenCL, [^,\n]+, platform [^,\n]+, [1-9][0-9]* compute units, [1-9][0-9]* MiB\n");
  EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
  EXPECT_FALSE(dir.exists("kvfactors.txt")) << "listing opens nothing";
  // Without --backend the host backend serves the CPU: PoCL's CPU device is
  // not numbered.
  const run_result plain = run_in(dir, {"--list-devices"});
  ASSERT_EQ(plain.shell_status(), 0) << plain.err;
  EXPECT_NE(plain.out.find("0: host, CPU host backend ("), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("OpenCL,"), std::string::npos) << plain.out;
  // The device beyond the list, and an API that is not one.
  const run_result beyond = run_in(dir, {"--backend=opencl", "-d", "7", "-p", "1099610500000", "-P", "1099610600000",
                                         "-k", "1", "-K", "65535", "-n", "64", "-N", "200"});
  EXPECT_NE(beyond.err.find("GPU 7 not compute-capable."), std::string::npos) << beyond.err;
  const run_result bad = run_in(dir, {"--backend=vulkan", "--list-devices"});
  EXPECT_EQ(bad.shell_status(), 1) << bad.err;
}

// Each member of the family on the device compiler's code, as the host
// chooses it: on a 2.0 device (OpenCL's default) the 32-bit rule members and
// the generic one, on 1.1 the 24-bit ones, on 1.3 the plain 32-bit ones; and
// the member of n ranges too short for stepping.
TEST(OpenCL, EveryCheckMemberMatchesTheBruteForce) {
  REQUIRE_OPENCL();
  std::mt19937_64 rng(20270103);
  // kmax >= 2^24 with nstep 32 needs p near 2^56 or above, where factors of
  // small ranges are rare: one is planted (p | k*2^64+1, k < 300), and an
  // input file lists its term, as k*2^64+1 has the small factor p/c.
  const planted_prime planted = ref_plant_prime(64, +1, 1, 299, uint64_t{1} << 56, rng);
  ASSERT_NE(planted.p, 0u);
  const uint32_t top_k = (1u << 24) + 1;
  const std::vector<member_case> cases = {
      {"d_check_more_ns_small_kmax_fermi: nstep 24, Proth", ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200),
       {}, "", 2, "1099612416853 | 56007*2^142+1"},
      {"d_check_more_ns_32_fermi: nstep 32, Proth", ref_query(17596631970000, 17596631990000, 1, 5001, 100, 3000), {},
       "", 1, "17596631983109 | 695*2^405+1"},
      {"d_check_more_ns: kmax >= 2^31, Riesel", ref_query(uint64_t{1} << 52, (uint64_t{1} << 52) + 200000, 1,
                                                           100000000000, 100, 2000, -1),
       {}, "", 6, ""},
      {"d_check_more_ns: nstep 48, F7 factor", ref_query(59649589127496217, 59649589127498217, 1, 255, 64, 1000),
       {}, "", 3, "59649589127497217 | 1*2^640+1"},
      {"d_check_more_ns_24: 1.1, nstep 24, Riesel", ref_query(1099949600000, 1099949730000, 1, 65535, 64, 200, -1),
       {}, "1.1", 2, "1099949611799 | 35787*2^70-1"},
      {"d_check_more_ns_32_24: 1.1, nstep 32, Riesel", ref_query(17596962520000, 17596962540000, 1, 5001, 100, 3000, -1),
       {}, "1.1", 1, "17596962527161 | 629*2^2200-1"},
      {"d_check_more_ns_small_kmax: 1.3, kmax 2^31-1, Proth",
       ref_query((uint64_t{1} << 48) - 100000, (uint64_t{1} << 48) + 100000, 1, 2147483647, 64, 2000), {}, "1.3", 4,
       ""},
      {"d_check_more_ns_32: 1.3, kmax 2^24+1, nstep 32, Proth",
       ref_query(planted.p - 2000, planted.p + 2000, 1, top_k, 64, 300), {"-i", "in.abcd", "-Q", "16777216"}, "1.3",
       1, ref_factor_line(planted.p, planted.k, 64, +1), {{1, 64}, {planted.k, 64}, {top_k, 299}}},
      {"d_check_short_ns: n 100..110, Proth", ref_query(1099610500000, 1099610600000, 1, 17179869183, 100, 111), {},
       "", 20, ""},
      {"d_check_short_ns: n 100..110, Riesel",
       ref_query(1099610500000, 1099610600000, 1, 17179869183, 100, 111, -1), {}, "", 20, ""},
  };
  for (const member_case& c : cases) {
    const std::vector<std::string> args = command_of(c.q, c.extra);
    SCOPED_TRACE(c.what);
    factor_query q = c.q;
    if (!c.listed.empty()) q.candidates = &c.listed;
    const std::set<std::string> want = brute_force_factor_lines(q);
    EXPECT_GE(want.size(), c.min_lines);
    if (!c.known.empty()) {
      EXPECT_EQ(want.count(c.known), 1u) << "the reference misses " << c.known;
    }
    temp_dir dir;
    if (!c.listed.empty()) dir.write("in.abcd", abcd_of(c.listed, c.q.sign));
    std::vector<std::string> env;
    if (!c.capability.empty()) env.push_back("KV_TEST_OPENCL_CAPABILITY=" + c.capability);
    const run_result r = run_in(dir, args, env);
    expect_factors_of(r, dir, want);
    if (!c.capability.empty()) {
      EXPECT_NE(r.err.find("Detected compute capability: " + c.capability + "\n"), std::string::npos) << r.err;
    }
    if (std::string(c.what).rfind("d_check_short_ns", 0) == 0) {
      EXPECT_NE(r.out.find("each n tested (d_check_short_ns)"), std::string::npos) << r.out;
    }
  }
}

// Two workers share the device, each with its own queue and kernels.
TEST(OpenCL, TwoWorkersOnOneDevice) {
  REQUIRE_OPENCL();
  const factor_query q = ref_query(1099600000000, 1099604000000, 1, 16777215, 64, 300);
  const std::set<std::string> want = brute_force_factor_lines(q);
  ASSERT_GE(want.size(), 10u);
  temp_dir dir;
  const run_result r = run_in(dir, command_of(q, {"-t", "2", "-d", "0", "-C", "2048"}));
  expect_factors_of(r, dir, want);
  EXPECT_NE(r.err.find("Thread 1 starting"), std::string::npos) << r.err;
}

// An ABCD file: only its listed terms are reported.
TEST(OpenCL, InputFileDecidesTheReportedTerms) {
  REQUIRE_OPENCL();
  const uint64_t lo = 1099610500000, hi = 1099614500000;
  const uint64_t kmax = 16777215;
  const uint32_t nmin = 64, nmax = 200; // nmax exclusive
  const std::set<std::string> all = brute_force_factor_lines(ref_query(lo, hi, 1, kmax, nmin, nmax));
  ASSERT_GE(all.size(), 6u);
  // Two of every three factors' terms, and the corner terms fixing the ranges.
  std::set<std::pair<uint64_t, uint32_t>> listed = {{1, nmin}, {kmax, nmax - 1}};
  size_t i = 0;
  static const std::regex form(R"(\d+ \| (\d+)\*2\^(\d+)\+1)");
  for (const std::string& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    if (i++ % 3 != 2) listed.insert({std::stoull(m[1]), static_cast<uint32_t>(std::stoul(m[2]))});
  }
  const std::string abcd = abcd_of(listed, +1);
  factor_query q = ref_query(lo, hi, 1, kmax, nmin, nmax);
  q.candidates = &listed;
  const std::set<std::string> want = brute_force_factor_lines(q);
  ASSERT_GT(want.size(), 0u);
  ASSERT_LT(want.size(), all.size());
  temp_dir dir;
  dir.write("in.abcd", abcd);
  const run_result r = run_in(dir, {"--backend=opencl", "-p", std::to_string(lo), "-P", std::to_string(hi), "-i",
                                    "in.abcd"});
  expect_factors_of(r, dir, want);
}

// SIGINT mid-run, then the same command again: it resumes from the
// checkpoint, and the two runs' lines are those of one whole run.
TEST(OpenCL, StoppedRunResumesToTheLinesOfAWholeOne) {
  REQUIRE_OPENCL();
  const std::vector<std::string> args = {"--backend=opencl", "-p", "1000000000000", "-P", "1000300000000", "-k", "1",
                                         "-K", "10001", "-n", "64", "-N", "2000", "-c", "1"};
  temp_dir whole;
  const run_result w = run_in(whole, args);
  ASSERT_EQ(w.shell_status(), 0) << w.err;
  const std::set<std::string> want = factor_lines_in(whole.read("kvfactors.txt"));
  ASSERT_GE(want.size(), 5u);
  temp_dir dir;
  run_result stopped;
  double delay = 0.3;
  for (int attempt = 0; attempt < 4; ++attempt, delay /= 2) {
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 120;
    o.env = opencl_env();
    o.signal = SIGINT;
    o.after_text = "Detected 1";
    o.delay_s = delay;
    stopped = run_program(KV_PROGRAM, args, o);
    if (stopped.err.find("\nSieve complete: ") == std::string::npos) break;
    unlink(dir.file("kvfactors.txt").c_str());
  }
  ASSERT_NE(stopped.err.find("\nSieve incomplete: "), std::string::npos) << stopped.err;
  ASSERT_TRUE(dir.exists("kvcheck1000000000000.txt"));
  const run_result resumed = run_in(dir, args);
  ASSERT_EQ(resumed.shell_status(), 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming from checkpoint"), std::string::npos) << resumed.err;
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
  // The totals of the two parts are those of the whole run.
  const std::regex totals("count=(\\d+),sum=0x([0-9a-f]+)");
  std::smatch a, b, c;
  ASSERT_TRUE(std::regex_search(w.err, a, totals)) << w.err;
  ASSERT_TRUE(std::regex_search(resumed.err, b, totals)) << resumed.err;
  EXPECT_EQ(a[1].str(), b[1].str());
  EXPECT_EQ(a[2].str(), b[2].str());
}

// A device that computes wrong flags (a fault planted in its code) is
// caught by the self-test before the first batch.
TEST(OpenCL, SelfTestCatchesAFaultyDevice) {
  REQUIRE_OPENCL();
  temp_dir dir;
  const run_result r = run_in(dir,
                              {"--backend=opencl", "-p", "1099610500000", "-P", "1099612500000", "-k", "1", "-K",
                               "65535", "-n", "64", "-N", "200"},
                              {"KV_TEST_OPENCL_OPTIONS=-DKV_TEST_FAULT"});
  EXPECT_EQ(r.shell_status(), bad_device) << r.err;
  EXPECT_NE(r.err.find("GPU 0 failed its self-test: d_check_more_ns_small_kmax_fermi gave wrong flags"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")).size(), 0u);
}

// A kernel source the device compiler refuses: the build log is shown and
// the run ends with a clear message.
TEST(OpenCL, SourceThatDoesNotBuildIsReportedWithItsLog) {
  REQUIRE_OPENCL();
  temp_dir dir;
  dir.write("broken.cl", "__kernel void d_start_ns(__global ulong* P) { P[0] = undeclared_name_in_kernel; }\n");
  const run_result r = run_in(dir,
                              {"--backend=opencl", "-p", "1099610500000", "-P", "1099612500000", "-k", "1", "-K",
                               "65535", "-n", "64", "-N", "200"},
                              {"KV_TEST_OPENCL_SOURCE=" + dir.file("broken.cl")});
  EXPECT_EQ(r.shell_status(), bad_device) << r.err;
  EXPECT_NE(r.err.find("OpenCL device 0 ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the kernels failed to build (clBuildProgram): OpenCL error CL_BUILD_PROGRAM_FAILURE (-11)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Build log:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("undeclared_name_in_kernel"), std::string::npos) << "the log names the fault:\n" << r.err;
  EXPECT_NE(r.err.find("The OpenCL device cannot be used; the run ends.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
}

// No OpenCL library at all: the program starts, sieves on the host backend
// and says why in the device line; asked for OpenCL by name, it ends with a
// message and a non-zero status instead of sieving elsewhere.
TEST(OpenCL, WithoutTheLibraryTheHostBackendSievesAndSaysWhy) {
#ifndef KV_HAVE_OPENCL
  GTEST_SKIP() << "built without the OpenCL backend";
#else
  const factor_query q = ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200);
  const std::vector<std::string> env = {"KV_TEST_OPENCL_LIBRARY=/nonexistent/libOpenCL.so.1"};
  temp_dir dir;
  std::vector<std::string> args = command_of(q, {});
  args.erase(args.begin()); // no --backend
  const run_result r = run_in(dir, args, env);
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a GPU is present";
  EXPECT_NE(r.err.find("Detected GPU 0: CPU host backend (no CUDA device, no OpenCL library: "
                       "/nonexistent/libOpenCL.so.1: cannot open shared object file"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), brute_force_factor_lines(q));

  temp_dir named;
  const run_result n = run_in(named, command_of(q, {}), env);
  EXPECT_EQ(n.shell_status(), bad_device) << n.err;
  EXPECT_NE(n.err.find("--backend=opencl: no usable OpenCL device (no OpenCL library: /nonexistent/libOpenCL.so.1"),
            std::string::npos)
      << n.err;
  EXPECT_EQ(n.err.find("Detected GPU"), std::string::npos) << "no run elsewhere:\n" << n.err;
  EXPECT_FALSE(named.exists("kvfactors.txt"));

  // A library with no driver behind it (no ICD installed).
  temp_dir none;
  const run_result d = run_in(none, command_of(q, {}), {"OCL_ICD_VENDORS=/nonexistent"});
  EXPECT_EQ(d.shell_status(), bad_device) << d.err;
  EXPECT_NE(d.err.find("--backend=opencl: no usable OpenCL device ("), std::string::npos) << d.err;
#endif
}

// An OpenCL error while looking for devices means a GPU may be there: it is
// named with its symbol and number. The standalone program then sieves on
// the host backend; the BOINC build sieves nothing and makes a temporary
// exit, so that the client tries again later.
TEST(OpenCL, ErrorAtStartIsNamed) {
#ifndef KV_HAVE_OPENCL
  GTEST_SKIP() << "built without the OpenCL backend";
#else
  const std::string error = "GPU not used: OpenCL error CL_OUT_OF_HOST_MEMORY (-6)";
  const factor_query q = ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200);
  std::vector<std::string> args = command_of(q, {});
  args.erase(args.begin()); // no --backend
  const std::vector<std::string> env = {std::string("KV_TEST_OPENCL_LIBRARY=") + KV_FAKE_OPENCL};
  temp_dir dir;
  const run_result r = run_in(dir, args, env);
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a GPU is present";
  EXPECT_NE(r.err.find("Thread 0 starting\n" + error + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Detected GPU 0: CPU host backend (" + error + "), "), std::string::npos) << r.err;
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), brute_force_factor_lines(q));
#ifdef KV_BOINC_PROGRAM
  temp_dir boinc;
  run_result b = run_program(KV_BOINC_PROGRAM, args, [&] {
    run_options o;
    o.cwd = boinc.path;
    o.timeout_s = 120;
    o.env = {env[0], std::string("LD_PRELOAD=") + KV_BOINC_PROBE, "KV_BOINC_PROBE_LOG=" + boinc.file("probe.log"),
             "ASAN_OPTIONS=verify_asan_link_order=0"};
    return o;
  }());
  // Without --backend=opencl the BOINC build (a CPU app version here: no GPU
  // in the init data) never looks at OpenCL: it sieves on the host backend.
  EXPECT_EQ(b.shell_status(), 0) << boinc.read("stderr.txt");
  EXPECT_FALSE(boinc.exists("boinc_temporary_exit")) << boinc.read("boinc_temporary_exit");
  EXPECT_EQ(boinc.read("stderr.txt").find("OpenCL error"), std::string::npos) << boinc.read("stderr.txt");
  EXPECT_EQ(factor_lines_in(boinc.read("kvfactors.txt")), brute_force_factor_lines(q));
#endif
#endif
}

// The BOINC build with --backend=opencl (an OpenCL app version's command
// line) takes the GPU the client assigned, through boinc_get_opencl_ids;
// when the client's GPU cannot be found (here: an NVIDIA GPU on a machine
// with none), it sieves nothing and makes a temporary exit. Without a GPU
// from the client (no gpu_type in init_data.xml) it numbers the devices as
// the standalone program does.
TEST(OpenCL, BoincBuildTakesTheClientsGpuOrExitsForNow) {
#if !defined(KV_HAVE_OPENCL) || !defined(KV_BOINC_PROGRAM) || !defined(KV_BOINC_PROBE)
  GTEST_SKIP() << "built without the OpenCL backend or without the BOINC build";
#else
  const factor_query q = ref_query(1099610500000, 1099612500000, 1, 65535, 64, 200);
  auto boinc_run = [&](const temp_dir& dir, const char* device) {
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 120;
    o.env = opencl_env({std::string("LD_PRELOAD=") + KV_BOINC_PROBE, "KV_BOINC_PROBE_LOG=" + dir.file("probe.log"),
                        "ASAN_OPTIONS=verify_asan_link_order=0"});
    return run_program(KV_BOINC_PROGRAM, command_of(q, {"--device", device}), o);
  };
  temp_dir given;
  given.write("init_data.xml", "<app_init_data>\n<gpu_type>NVIDIA</gpu_type>\n<gpu_device_num>1</gpu_device_num>\n"
                               "<gpu_opencl_dev_index>1</gpu_opencl_dev_index>\n</app_init_data>\n");
  const run_result r = boinc_run(given, "1");
  EXPECT_EQ(r.shell_status(), 0) << given.read("stderr.txt");
  const std::string reason = "--backend=opencl: the client's OpenCL GPU cannot be used (boinc_get_opencl_ids found "
                             "no OpenCL device 1 of type NVIDIA (error -1))";
  EXPECT_EQ(given.read("boinc_temporary_exit"), "300\n" + reason + "\n") << given.read("stderr.txt");
  EXPECT_EQ(given.read("stderr.txt").find("Detected GPU"), std::string::npos) << given.read("stderr.txt");
  EXPECT_FALSE(given.exists("kvfactors.txt"));
  EXPECT_FALSE(given.exists("boinc_finish_called"));

  if (!no_opencl_reason().empty()) GTEST_SKIP() << no_opencl_reason();
  temp_dir plain;
  const run_result p = boinc_run(plain, "0");
  EXPECT_EQ(p.shell_status(), 0) << plain.read("stderr.txt");
  EXPECT_NE(plain.read("stderr.txt").find("Detected GPU 0: OpenCL "), std::string::npos) << plain.read("stderr.txt");
  EXPECT_TRUE(plain.exists("boinc_finish_called"));
  EXPECT_EQ(factor_lines_in(plain.read("kvfactors.txt")), brute_force_factor_lines(q));
#endif
}
