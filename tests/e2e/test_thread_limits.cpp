// Runs of the real programs on the host backend under a lowered thread limit
// and under the CPU thread cap. The helper threads and the host device's
// threads only speed the work up: whatever the system refuses, a run ends
// normally with the brute force's factor lines, or, when a worker thread
// itself cannot start, with the program's message and status 1; never with a
// signal or an abort. The limit (RLIMIT_NPROC) binds only a non-root user,
// so each run gets a uid of its own with no other process (the limit counts
// every process and thread of the user); without root the tests skip.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace {

const std::string program = KV_PROGRAM;

// The programs are built with the tests' sanitizer: ThreadSanitizer runs a
// thread of its own, which counts against the limit and in /proc, and
// LeakSanitizer's check at exit needs a thread too, which a limit with no
// spare thread refuses (the check is turned off for those runs).
#if defined(__SANITIZE_THREAD__)
constexpr int runtime_threads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int runtime_threads = 1;
#else
constexpr int runtime_threads = 0;
#endif
#else
constexpr int runtime_threads = 0;
#endif

// The environment of a limited run: leak checks off (see above).
std::vector<std::string> limited_env() {
  const char* asan = getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
}

// k 1..2^36-1, n 64..200, p in [2^50, 2^50 + 2e6): a few hundred factors, a
// fraction of a second.
const std::vector<std::string> range_args = {"-k", "1", "-K", "68719476735", "-n", "64", "-N", "200",
                                             "-p", "1125899906842624", "-P", "1125899908842624", "-q", "-c", "0"};

const std::set<std::string>& expected_lines() {
  static const std::set<std::string> lines =
      brute_force_factor_lines(ref_query(1125899906842624, 1125899908842624, 1, 68719476735, 64, 200));
  return lines;
}

// A uid no process uses: above the ones a system hands out, apart per test
// process and per run (tests run in parallel).
uid_t fresh_uid() {
  static uid_t next = 0x5a000000u + (static_cast<uid_t>(getpid()) & 0xffffu) * 64u;
  return next++;
}

// Threads of a running process (its /proc status), 0 when gone.
int thread_count_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

struct limited_run {
  run_result r;
  std::set<std::string> factors;
  int peak_threads = 0;
};

// A copy of prog in dir that any user may run: the build tree may lie in a
// directory that only its owner can enter (a checkout in a mktemp folder).
std::string runnable_copy(const std::string& prog, const temp_dir& dir) {
  const std::string copy = dir.file(std::filesystem::path(prog).filename().string());
  std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy;
}

// Runs prog in a fresh directory that any user may write; nproc < 0 runs as
// this user without a limit, nproc >= 0 as a fresh user under that limit.
limited_run run_limited(const std::string& prog, const std::vector<std::string>& args, long nproc,
                        const std::vector<std::string>& env = {}) {
  temp_dir dir;
  chmod(dir.path.c_str(), 0777);
  const std::string run_prog = nproc >= 0 ? runnable_copy(prog, dir) : prog;
  run_options o;
  o.cwd = dir.path;
  o.env = env;
  o.timeout_s = 120;
  if (nproc >= 0) {
    o.identity = {fresh_uid(), nproc + runtime_threads};
    o.env.push_back(limited_env().front());
  }
  limited_run out;
  o.while_running = [&](pid_t pid) { out.peak_threads = std::max(out.peak_threads, thread_count_of(pid)); };
  out.r = run_program(run_prog, args, o);
  out.factors = factor_lines_in(dir.read("kvfactors.txt"));
  return out;
}

void skip_unless_root() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user the thread limit binds";
}

// The outcomes a limited run may have. A worker that cannot start ends the
// run with the C library's text for the start and status 1; any other end
// must be the complete range with the right factors.
void expect_sound_end(const limited_run& l, const char* worker_fail_text, bool worker_may_fail) {
  const run_result& r = l.r;
  ASSERT_NE(r.exit_code, child_setup_failed) << "could not change user or limit";
  if (r.exit_code == 127 || r.exit_code == 126) GTEST_SKIP() << "the program cannot be run by another user here";
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  if (worker_may_fail && r.exit_code == 1) {
    EXPECT_NE(r.err.find(worker_fail_text), std::string::npos) << r.err;
    return;
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Sieve complete"), std::string::npos) << r.err;
  EXPECT_EQ(l.factors, expected_lines());
}

struct limit_case {
  const char* what;
  long nproc; // the process itself counts one
  std::vector<std::string> more;
  bool worker_may_fail;   // a worker thread may be refused
  bool pool_refused;      // the host device surely gets fewer threads than it asks for
};

TEST(thread_limits, standalone_goes_on_with_the_threads_it_gets) {
  skip_unless_root();
  ASSERT_FALSE(expected_lines().empty());
  const limit_case cases[] = {
      {"no spare thread: the worker cannot start", 1, {}, true, false},
      {"the worker alone: no helper, no host device thread", 2, {}, false, true},
      {"the worker and one more", 3, {}, false, false},
      {"a few", 6, {}, false, false},
      {"many", 200, {}, false, false},
      {"two workers, room for one", 2, {"-t", "2"}, true, false},
      {"two workers, one spare", 4, {"-t", "2"}, true, false},
      {"two workers, many", 200, {"-t", "2"}, false, false},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = range_args;
    args.insert(args.end(), c.more.begin(), c.more.end());
    const limited_run l = run_limited(program, args, c.nproc);
    expect_sound_end(l, "_beginthreadex: ", c.worker_may_fail);
    if (HasFatalFailure() || IsSkipped()) return;
    if (c.nproc == 1) {
      EXPECT_EQ(l.r.exit_code, 1) << l.r.err;
    }
    if (c.pool_refused) {
      EXPECT_NE(l.r.err.find("Only 0 of "), std::string::npos) << l.r.err;
      EXPECT_NE(l.r.err.find(" host device threads could be started: "), std::string::npos) << l.r.err;
    }
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// A range long enough for the prime source's lane threads (on a machine with
// three or more CPUs): they start before the worker, so when the system
// refuses one they must hand threads back for the worker, which the run
// cannot do without. Every limit must give the complete range with the
// primes of the test's own sieve.
TEST(thread_limits, sieve_lanes_leave_room_for_the_worker) {
  skip_unless_root();
  const uint64_t lo = uint64_t{1} << 40, hi = lo + 300000000;
  const totals expected = reference_totals(lo, hi);
  const std::vector<std::string> args = {"-k", "1", "-K", "3", "-n", "64", "-N", "70", "-p", std::to_string(lo),
                                         "-P", std::to_string(hi), "-q", "-c", "0"};
  for (long nproc : {2L, 3L, 5L, 8L}) {
    SCOPED_TRACE("thread limit " + std::to_string(nproc));
    const limited_run l = run_limited(program, args, nproc);
    ASSERT_NE(l.r.exit_code, child_setup_failed) << "could not change user or limit";
    if (l.r.exit_code == 127 || l.r.exit_code == 126) GTEST_SKIP() << "the program cannot be run by another user here";
    EXPECT_EQ(l.r.term_signal, 0) << l.r.err;
    EXPECT_EQ(l.r.exit_code, 0) << l.r.err;
    EXPECT_NE(l.r.err.find("Sieve complete"), std::string::npos) << l.r.err;
    totals got;
    ASSERT_TRUE(totals_in(l.r.err, "", &got)) << l.r.err;
    EXPECT_EQ(got, expected);
  }
}

#ifdef KV_BOINC_PROGRAM
// The BOINC build sends standard error to its error file. With no spare
// thread the library cannot start its own thread: initialisation fails.
TEST(thread_limits, boinc_build_goes_on_with_the_threads_it_gets) {
  skip_unless_root();
  const long limits[] = {1, 2, 200};
  // In parallel (each under a uid of its own): the library takes a second or
  // so to finish.
  // Every copy is made before any run starts: a child forked while a copy
  // is still open for writing would keep it busy for exec.
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::string> progs;
  for (size_t i = 0; i < std::size(limits); ++i) {
    dirs.push_back(std::make_unique<temp_dir>());
    chmod(dirs.back()->path.c_str(), 0777);
    progs.push_back(runnable_copy(KV_BOINC_PROGRAM, *dirs.back()));
  }
  std::vector<std::future<run_result>> runs;
  for (size_t i = 0; i < std::size(limits); ++i) {
    run_options o;
    o.cwd = dirs[i]->path;
    o.timeout_s = 120;
    o.identity = {fresh_uid(), limits[i] + runtime_threads};
    o.env = limited_env();
    runs.push_back(std::async(std::launch::async, [o, prog = progs[i]] { return run_program(prog, range_args, o); }));
  }
  for (size_t i = 0; i < std::size(limits); ++i) {
    const long nproc = limits[i];
    SCOPED_TRACE("limit " + std::to_string(nproc));
    limited_run l;
    l.r = runs[i].get();
    l.r.err += dirs[i]->read("stderr.txt");
    l.factors = factor_lines_in(dirs[i]->read("kvfactors.txt"));
    expect_sound_end(l, "BOINC initialization failed!", nproc == 1);
    if (HasFatalFailure() || IsSkipped()) return;
    if (nproc == 1) {
      EXPECT_EQ(l.r.exit_code, 1) << l.r.err;
    }
  }
}

// The client's CPU count in init_data.xml caps the host device's threads as
// -T does (the lower of the two), fractions rounded, at least one.
TEST(thread_limits, boinc_build_takes_the_clients_cpu_count) {
  const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  struct row {
    const char* ncpus; // nullptr: no init data
    std::vector<std::string> more;
    int threads;
  };
  const row rows[] = {{"1", {}, 1}, {"0.2", {}, 1}, {"2.6", {}, std::min(3, cpus)}, {"2", {"-T", "1"}, 1},
                      {"3", {"-T", "2"}, std::min(2, cpus)}, {nullptr, {"-T", "2"}, std::min(2, cpus)}};
  // The runs go in parallel: the BOINC library takes a second or so to finish.
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::future<run_result>> runs;
  for (const row& w : rows) {
    dirs.push_back(std::make_unique<temp_dir>());
    const temp_dir& dir = *dirs.back();
    if (w.ncpus) dir.write("init_data.xml", std::string("<app_init_data>\n<ncpus>") + w.ncpus + "</ncpus>\n</app_init_data>\n");
    std::vector<std::string> args = range_args;
    args.insert(args.end(), w.more.begin(), w.more.end());
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 120;
    runs.push_back(std::async(std::launch::async, [args, o] { return run_program(KV_BOINC_PROGRAM, args, o); }));
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& w = rows[i];
    SCOPED_TRACE(std::string("ncpus ") + (w.ncpus ? w.ncpus : "none"));
    const run_result r = runs[i].get();
    const std::string err = dirs[i]->read("stderr.txt");
    EXPECT_EQ(r.exit_code, 0) << err;
    EXPECT_NE(find_host_device_name(err, std::to_string(w.threads) + " threads"), std::string::npos)
        << err;
    EXPECT_EQ(factor_lines_in(dirs[i]->read("kvfactors.txt")), expected_lines());
  }
}
#endif

// -T bounds the pools: the host device reports its thread count, and the
// process never has more threads than the main thread, the workers, the
// helpers (the cap less the workers) and the host device's threads (the cap).
TEST(thread_limits, cpu_thread_cap_sizes_the_pools) {
  struct cap_case {
    std::vector<std::string> more;
    int cap, workers;
  };
  const cap_case cases[] = {{{"-T", "1"}, 1, 1}, {{"--cputhreads=2", "-t", "2"}, 2, 2}, {{"-T", "3"}, 3, 1}};
  const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  for (const cap_case& c : cases) {
    SCOPED_TRACE(c.more[0]);
    std::vector<std::string> args = range_args;
    args.insert(args.end(), c.more.begin(), c.more.end());
    // No OpenCL driver is loaded: the probe for OpenCL GPUs would start the
    // threads of a CPU driver such as PoCL, which are not the program's pools.
    const limited_run l = run_limited(program, args, -1, {"OCL_ICD_VENDORS=/nonexistent"});
    ASSERT_EQ(l.r.exit_code, 0) << l.r.err;
    EXPECT_EQ(l.factors, expected_lines());
    const int budget = std::min(c.cap, cpus);
    const int helpers = std::max(budget - c.workers, 0);
    EXPECT_NE(find_host_device_name(l.r.err, std::to_string(budget) + " threads"), std::string::npos)
        << l.r.err;
    EXPECT_LE(l.peak_threads, 1 + c.workers + helpers + budget + runtime_threads);
    EXPECT_GT(l.peak_threads, 0);
  }
}

} // namespace
