// Runs within memory limits, with the real programs (korvane-cuda and, where
// built, korvane-cuda-boinc outside a client) on the host backend: under
// prlimit --as at several limits, and with --memory, a run ends with status 0
// and the brute force's factors, or with the out-of-memory status and one of
// the program's two messages ("Not enough memory: ..." at set-up, "Out of
// memory: ..." later), never by a signal. Two jobs: the default kind (k up to
// 10001 from 2^40) and one near 2^62 (k up to 1e9+1, 1e8 sieving primes),
// each over a p range short enough for the brute force but with blocks for
// several lanes. An allocation failure injected mid-run (KV_TEST_ALLOC_FAIL)
// ends with status 1 and a resume completes the range.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/hardening_run.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

using namespace hardening;

namespace {

struct memory_job {
  const char* what;
  uint64_t lo, hi, kmin, kmax;
  uint32_t nmin, nmax;
  std::vector<std::string> args() const {
    return {"-p", std::to_string(lo), "-P", std::to_string(hi), "-k", std::to_string(kmin), "-K", std::to_string(kmax),
            "-n", std::to_string(nmin), "-N", std::to_string(nmax), "-q", "-c", "1"};
  }
};

const uint64_t two40 = uint64_t{1} << 40, two62 = uint64_t{1} << 62;
// The default kind with a wider k window (1e6 instead of 1e4) so that the
// short range still holds factors; near 2^62 factors are rare at any window,
// and there the count and sum of the primes are the check.
const memory_job default_job = {"default kind", two40, two40 + 120000000, 1, 1000001, 64, 300};
const memory_job top_job = {"near 2^62", two62 - 120000000, two62, 1, 1000000001, 64, 300};

const std::set<std::string>& reference(const memory_job& j) {
  static std::map<uint64_t, std::set<std::string>> cache;
  auto it = cache.find(j.lo);
  if (it == cache.end())
    it = cache.emplace(j.lo, brute_force_factor_lines(ref_query(j.lo, j.hi, j.kmin, j.kmax, j.nmin, j.nmax))).first;
  return it->second;
}

bool boinc_program(const std::string& program) { return program.find("boinc") != std::string::npos; }

struct memory_run {
  run_result r;
  std::string factors; // the factors file after the run
};

// The program under prlimit --as=limit (0: no limit) with extra arguments.
memory_run run_limited(const std::string& program, const memory_job& j, uint64_t limit,
                       const std::vector<std::string>& more, const std::vector<std::string>& env = {}) {
  temp_dir dir;
  std::vector<std::string> args = j.args();
  args.insert(args.end(), more.begin(), more.end());
  std::string run = program;
  if (limit != 0) {
    args.insert(args.begin(), {"--as=" + std::to_string(limit), program});
    run = "/usr/bin/prlimit";
  }
  run_options o;
  o.cwd = dir.path;
  o.env = env;
  o.timeout_s = 300;
  memory_run m;
  m.r = run_program(run, args, o);
  // The BOINC build's diagnostics send standard error to stderr.txt.
  if (boinc_program(program)) m.r.err += dir.read("stderr.txt");
  m.factors = dir.read("kvfactors.txt");
  return m;
}

// Status 0 with the brute force's factors, or the out-of-memory status with
// the program's message; never a signal, never a status above 127 from the
// standalone program. Returns true when the run completed.
bool expect_fit_or_message(const memory_run& m, const memory_job& j, const std::string& program,
                           const std::string& what) {
  const run_result& r = m.r;
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.term_signal, 0) << what << "\n" << r.err;
  const int oom = boinc_program(program) ? 58 : 1; // -198 in the BOINC build
  if (r.exit_code == 0) {
    EXPECT_NE(r.err.find("Sieve complete"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(factor_lines_in(m.factors), reference(j)) << what;
    totals t;
    EXPECT_TRUE(totals_in(r.err, &t)) << what << "\n" << r.err;
    EXPECT_EQ(t, reference_totals(j.lo, j.hi)) << what;
    return true;
  }
  EXPECT_EQ(r.exit_code, oom) << what << "\n" << r.err;
  const bool message = r.err.find("Not enough memory: ") != std::string::npos ||
                       r.err.find("Out of memory: ") != std::string::npos;
  EXPECT_TRUE(message) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << what << "\n" << r.err;
  // Whatever was written is right.
  for (const std::string& line : factor_lines_in(m.factors)) EXPECT_EQ(reference(j).count(line), 1u) << line;
  return false;
}

std::vector<std::string> programs() {
  std::vector<std::string> p = {KV_PROGRAM};
#ifdef KV_BOINC_PROGRAM
  p.push_back(KV_BOINC_PROGRAM);
#endif
  return p;
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow: no address-space limit fits"
#else
#define KV_SKIP_UNDER_ASAN() (void)0
#endif

} // namespace

TEST(Memory, ReferenceJobHasFactors) { EXPECT_GE(reference(default_job).size(), 20u); }

// Each job under prlimit --as at the limits of a shared machine, from 2e8 to
// 4e9 bytes. The standalone program must complete both jobs under 1e9 (with
// fewer lanes near 2^62); below that it may end with the message.
void run_address_space_limits(const std::string& program, const memory_job& j) {
  const uint64_t limits[] = {200000000, 600000000, 1000000000, 1500000000, 4000000000};
  for (uint64_t limit : limits) {
    const std::string what = program + ", " + j.what + ", --as=" + std::to_string(limit);
    memory_run m = run_limited(program, j, limit, {});
    const bool done = expect_fit_or_message(m, j, program, what);
    std::cout << "[ memory ] " << what << ": status " << m.r.shell_status() << "\n";
    if (!boinc_program(program) && limit >= 1000000000) {
      EXPECT_TRUE(done) << what << "\n" << m.r.err;
    }
  }
}

TEST(Memory, AddressSpaceLimitsDefaultKind) {
  KV_SKIP_UNDER_ASAN();
  run_address_space_limits(KV_PROGRAM, default_job);
}

TEST(Memory, AddressSpaceLimitsNear2To62) {
  KV_SKIP_UNDER_ASAN();
  run_address_space_limits(KV_PROGRAM, top_job);
}

#ifdef KV_BOINC_PROGRAM
TEST(Memory, BoincAddressSpaceLimitsDefaultKind) {
  KV_SKIP_UNDER_ASAN();
  run_address_space_limits(KV_BOINC_PROGRAM, default_job);
}

TEST(Memory, BoincAddressSpaceLimitsNear2To62) {
  KV_SKIP_UNDER_ASAN();
  run_address_space_limits(KV_BOINC_PROGRAM, top_job);
}
#endif

// --memory caps the run as a limit would: fewer lanes said once, the right
// factors; and a cap below what any layout needs ends at set-up.
TEST(Memory, MemoryOptionCapsTheRun) {
  KV_SKIP_UNDER_ASAN();
  {
    memory_run m = run_limited(KV_PROGRAM, top_job, 0, {"--memory=1G"});
    EXPECT_TRUE(expect_fit_or_message(m, top_job, KV_PROGRAM, "--memory=1G near 2^62")) << m.r.err;
    EXPECT_LE(occurrences(m.r.err, "Memory limit 1.0 GB: "), 1u) << m.r.err;
  }
  {
    memory_run m = run_limited(KV_PROGRAM, default_job, 0, {"--memory=1G"});
    EXPECT_TRUE(expect_fit_or_message(m, default_job, KV_PROGRAM, "--memory=1G default kind")) << m.r.err;
  }
  {
    memory_run m = run_limited(KV_PROGRAM, top_job, 0, {"--memory=100M"});
    EXPECT_EQ(m.r.shell_status(), 1) << m.r.err;
    EXPECT_NE(m.r.err.find("Not enough memory: "), std::string::npos) << m.r.err;
    EXPECT_NE(m.r.err.find(" bytes needed, 100000000 allowed\n"), std::string::npos) << m.r.err;
    EXPECT_EQ(m.r.err.find("Sieve complete"), std::string::npos) << m.r.err;
  }
}

// An allocation that fails mid-run (injected as the C++ library reports one,
// a std::bad_alloc on a worker thread) ends with status 1 and the message,
// keeps the factors written; the same command without the fault resumes and
// completes the range with every factor of the brute force.
TEST(Memory, AllocationFailureMidRunThenResume) {
  for (const std::string& program : programs()) {
    SCOPED_TRACE(program);
    temp_dir dir;
    const memory_job& j = default_job;
    const uint64_t fail_at = j.lo + (j.hi - j.lo) / 2;
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 300;
    o.env = {"KV_TEST_ALLOC_FAIL=" + std::to_string(fail_at)};
    std::vector<std::string> args = j.args();
    args.insert(args.end(), {"-T", "2"});
    run_result r = run_program(program, args, o);
    if (boinc_program(program)) r.err += dir.read("stderr.txt");
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, boinc_program(program) ? 58 : 1) << r.err;
    EXPECT_NE(r.err.find("Out of memory: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
    const std::string factors_name = boinc_program(program) ? "kvfactors.txt.0" : "kvfactors.txt";
    for (const std::string& line : factor_lines_in(dir.read(factors_name)))
      EXPECT_EQ(reference(j).count(line), 1u) << line;

    o.env = {};
    run_result again = run_program(program, args, o);
    if (boinc_program(program)) again.err = dir.read("stderr.txt");
    EXPECT_EQ(again.shell_status(), 0) << again.err;
    EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), reference(j));
    totals t;
    ASSERT_TRUE(totals_in(again.err, &t)) << again.err;
    EXPECT_EQ(t, reference_totals(j.lo, j.hi));
  }
}
