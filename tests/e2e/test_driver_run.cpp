// The driver's run end to end, with the pass-through search layer of
// kv-driver-harness: the count/sum line against an independent prime list for
// several thread counts and sieve geometries, the range messages, periodic
// checkpoints that are always whole, checkpoint names and resuming, and
// workers that get nothing to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace {

// Count and sum of the odd primes in [lo, hi), from the test's own sieve; the
// prime lists of the two test ranges (a with room above it) are kept.
totals cached_totals(uint64_t lo, uint64_t hi) {
  static std::map<uint64_t, std::pair<uint64_t, std::vector<uint64_t>>> lists;
  const std::pair<uint64_t, uint64_t> spans[] = {{1000000000000, 1000200000000},
                                                 {1099511627776, 1099611627776}};
  std::vector<uint64_t> fresh;
  const std::vector<uint64_t>* primes = &fresh;
  for (auto [from, to] : spans) {
    if (lo < from || hi > to) continue;
    auto& entry = lists[from];
    if (entry.second.empty()) entry = {to, reference_primes(from, to)};
    primes = &entry.second;
  }
  if (primes == &fresh) fresh = reference_primes(lo, hi);
  totals t;
  for (auto it = std::lower_bound(primes->begin(), primes->end(), lo);
       it != primes->end() && *it < hi; ++it) {
    t.count += 1;
    t.sum += *it;
  }
  return t;
}

const uint64_t a_lo = 1000000000000, a_hi = 1000100000000;
const uint64_t b_lo = 1099511627776, b_hi = 1099611627776; // 2^40 .. 2^40 + 10^8
// Batches of 1024 primes in range a: the -b delay per batch makes a run last
// about 3533 * delay / workers microseconds.
const uint32_t a_batches = 3533;

std::vector<std::string> range_args(uint64_t lo, uint64_t hi) {
  return {"-p", std::to_string(lo), "-P", std::to_string(hi)};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Per-batch delay that makes a run over range a with `working` busy workers
// last about `seconds`.
std::vector<std::string> lasting(double seconds, int working) {
  return {"-b", std::to_string(static_cast<int>(seconds * 1e6 * working / a_batches))};
}

run_result harness(const temp_dir& dir, const std::vector<std::string>& args,
                   run_options options = {}) {
  options.cwd = dir.path;
  options.timeout_s = 120;
  return run_program(KV_DRIVER_PROGRAM, args, options);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A complete run: status 0, the completion message, both totals equal to the
// reference, and nothing left in the directory.
void expect_complete(const run_result& r, const temp_dir& dir, uint64_t lo, uint64_t hi,
                     const std::string& what) {
  EXPECT_EQ(r.shell_status(), 0) << what << "\n" << r.err;
  EXPECT_NE(r.err.find("\nSieve complete: " + std::to_string(lo) + " <= p < " +
                       std::to_string(hi) + "\n"),
            std::string::npos)
      << what << "\n" << r.err;
  totals driver, search;
  ASSERT_TRUE(totals_in(r.err, "", &driver)) << what << "\n" << r.err;
  ASSERT_TRUE(totals_in(r.out, "fake_search ", &search)) << what << "\n" << r.out;
  totals want = cached_totals(lo, hi);
  EXPECT_EQ(driver, want) << what;
  EXPECT_EQ(search, want) << what;
  EXPECT_TRUE(dir.list().empty()) << what << ": left " << dir.list().front();
}

TEST(DriverRun, CountAndSumMatchTheReference) {
  const struct {
    const char* what;
    uint64_t lo, hi;
    std::vector<std::string> args;
  } cases[] = {
      {"1 thread", a_lo, a_hi, {"-t", "1"}},
      {"3 threads, odd block and chunk, 3 blocks",
       a_lo, a_hi, {"-t", "3", "-B", "100003", "-C", "4099", "--blocks", "3"}},
      {"32 threads, small blocks, 4 blocks", a_lo, a_hi, {"-t", "32", "-B", "8192", "--blocks", "4"}},
      {"above 2^40, batches of one prime", b_lo, b_hi, {"-t", "1", "-m", "1"}},
      {"above 2^40, 3 threads, odd sizes, 2 blocks",
       b_lo, b_hi, {"-t", "3", "-m", "777", "-B", "65537", "-C", "1001", "--blocks", "2"}},
      {"above 2^40, 32 threads, smallest chunks", b_lo, b_hi, {"-t", "32", "-C", "16", "-m", "5000"}},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    run_result r = harness(dir, range_args(c.lo, c.hi) + c.args);
    expect_complete(r, dir, c.lo, c.hi, c.what);
    int threads = std::stoi(c.args[1]);
    for (int i = 0; i < threads; ++i)
      EXPECT_NE(r.err.find("Thread " + std::to_string(i) + " completed"), std::string::npos)
          << c.what << " thread " << i;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("Elapsed time: [0-9.]+ sec. \\([0-9.]+ init \\+ [0-9.]+ sieve\\) at "
                          "[0-9]+ p/sec.\nProcessor time: [0-9.]+ sec. \\([0-9.]+ init \\+ "
                          "[0-9.]+ sieve\\) at [0-9]+ p/sec.\nAverage processor utilization: "
                          "[0-9.]+ \\(init\\), [0-9.]+ \\(sieve\\)\n$")))
        << c.what << "\n" << r.err;
  }
}

TEST(DriverRun, RefusedRanges) {
  const std::vector<std::string> cases[] = {
      {"-p", "1000", "-P", "1000"},
      {"-p", "2000", "-P", "1000"},
      {"-p", "4611686017427387904"}, // 2^62 - 10^9: no room for the default pmax
  };
  for (const auto& args : cases) {
    temp_dir dir;
    run_result r = harness(dir, args);
    EXPECT_EQ(r.shell_status(), 1) << args[1];
    EXPECT_NE(r.err.find("Option out of range: pmax must be greater than pmin\n"), std::string::npos)
        << args[1] << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << args[1];
    EXPECT_TRUE(dir.list().empty()) << args[1];
  }
}

TEST(DriverRun, DefaultRange) {
  temp_dir dir;
  run_result r = harness(dir, {"-p", "1e12", "-t", "4"});
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("pmax not specified, using default pmax = pmin + 1e9\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Sieve started: 1000000000000 <= p < 1001000000000\n"), std::string::npos);
  EXPECT_NE(r.err.find("Sieve complete: 1000000000000 <= p < 1001000000000\n"), std::string::npos);

  // No options at all: 3 <= p < 1000000003, which holds pi(10^9) - 1 odd primes.
  temp_dir bare;
  r = harness(bare, {});
  EXPECT_EQ(r.out.rfind("korvane version cuda-0.2.3b (testing)\n", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("Sieve started: 3 <= p < 1000000003\n"), std::string::npos) << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, "", &t)) << r.err;
  EXPECT_EQ(t.count, 50847533u);
  EXPECT_TRUE(bare.list().empty());
}

// Line 1 of a checkpoint parses and its checksum holds, and line 2 is the
// search layer's.
bool whole_checkpoint(const std::string& text, uint64_t* p) {
  uint64_t pmin, count, sum, checksum, fake_count, fake_sum;
  int n = sscanf(text.c_str(),
                 "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
                 ",checksum=0x%" SCNx64 "\nfake_search count=%" SCNu64 ",sum=0x%" SCNx64,
                 &pmin, p, &count, &sum, &checksum, &fake_count, &fake_sum);
  return n == 7 && checksum == pmin + *p + count + sum && count == fake_count && sum == fake_sum;
}

// Reads the checkpoint file over and over while a run goes on.
struct checkpoint_watch {
  explicit checkpoint_watch(const temp_dir& dir, const std::string& name)
      : reader([this, &dir, name] {
          while (!done) {
            std::string text = dir.read(name);
            uint64_t p = 0;
            if (text.empty()) {
            } else if (whole_checkpoint(text, &p)) {
              positions.insert(p);
            } else {
              ++torn;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~checkpoint_watch() { stop(); }
  void stop() {
    done = true;
    if (reader.joinable()) reader.join();
  }
  std::atomic<bool> done{false};
  std::set<uint64_t> positions;
  int torn = 0;
  std::thread reader;
};

TEST(DriverRun, PeriodicCheckpointsAreAlwaysWhole) {
  temp_dir dir;
  checkpoint_watch watch(dir, "kvcheck1e12.txt");
  run_result r = harness(dir, std::vector<std::string>{"-p", "1e12", "-P", std::to_string(a_hi),
                                                        "-t", "2", "-c", "1", "-r", "1"} +
                                   lasting(3.5, 2));
  watch.stop();
  expect_complete(r, dir, a_lo, a_hi, "checkpoint every second");
  EXPECT_EQ(watch.torn, 0);
  EXPECT_GE(watch.positions.size(), 2u);
  // Two or more periodic checkpoints and the final one.
  EXPECT_GE(occurrences(r.err, "fake_search: checkpoint written\n"), 3u) << r.err;
  EXPECT_GE(occurrences(r.out, " p/sec, "), 2u) << r.out;
}

// More workers than the search layer has work for: the idle ones end at once,
// and the run must still print status lines, take periodic checkpoints and
// count every prime.
TEST(DriverRun, IdleWorkersDoNotEndTheWaitLoop) {
  const struct {
    int threads, working;
  } cases[] = {{4, 1}, {5, 2}, {3, 2}};
  for (const auto& c : cases) {
    std::string what = std::to_string(c.working) + " of " + std::to_string(c.threads) + " working";
    temp_dir dir;
    run_result r = harness(dir, range_args(a_lo, a_hi) +
                                    std::vector<std::string>{"-t", std::to_string(c.threads), "-d",
                                                             std::to_string(c.working), "-c", "1",
                                                             "-r", "1"} +
                                    lasting(3.5, c.working));
    expect_complete(r, dir, a_lo, a_hi, what);
    EXPECT_GE(occurrences(r.out, " p/sec, "), 2u) << what << "\n" << r.out;
    EXPECT_GE(occurrences(r.err, "fake_search: checkpoint written\n"), 3u) << what << "\n" << r.err;
    EXPECT_EQ(occurrences(r.err, " completed"), static_cast<size_t>(c.working)) << what;
  }
}

TEST(DriverRun, NoWorkerWithWork) {
  temp_dir dir;
  run_result r = harness(dir, range_args(a_lo, a_hi) + std::vector<std::string>{"-t", "3", "-d", "0"});
  // Not a success: nothing was sieved because no worker could work.
  EXPECT_EQ(r.shell_status(), 1) << r.err;
  EXPECT_NE(r.err.find("\nSieve incomplete: 1000000000000 <= p < 1000000000001\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\ncount=0,sum=0x0000000000000000\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: the sieve is incomplete: 3 of 3 workers could not work.\n"), std::string::npos)
      << r.err;
}

// A stored checkpoint: line 1 with the reference totals below p, and the
// search layer's line with the same totals.
std::string checkpoint_at(uint64_t pmin, uint64_t p) {
  totals t = cached_totals(pmin, p);
  char buf[300];
  snprintf(buf, sizeof buf,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\nfake_search count=%" PRIu64 ",sum=0x%016" PRIx64 "\n",
           pmin, p, t.count, t.sum, pmin + p + t.count + t.sum, t.count, t.sum);
  return buf;
}

TEST(DriverRun, ResumesFromAStoredCheckpoint) {
  const uint64_t mid = 1000031415927; // any odd position will do
  const struct {
    const char* what;
    uint64_t pmax;
    bool resumes;
  } cases[] = {
      {"same pmax", a_hi, true},
      {"larger pmax", a_hi + 20000000, true},
      {"pmax just above p", mid + 1, true},
      {"pmax at p", mid, false},
      {"pmax below p", mid - 1000, false},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    dir.write("kvcheck1e12.txt", checkpoint_at(a_lo, mid));
    run_result r = harness(dir, {"-p", "1e12", "-P", std::to_string(c.pmax), "-t", "3"});
    std::string resumed = "Resuming from checkpoint p=" + std::to_string(mid) + " in kvcheck1e12.txt\n";
    std::string ignored = "Ignoring invalid checkpoint in kvcheck1e12.txt\n";
    EXPECT_NE(r.err.find(c.resumes ? resumed : ignored), std::string::npos) << c.what << "\n" << r.err;
    expect_complete(r, dir, a_lo, c.pmax, c.what);
  }
}

TEST(DriverRun, CheckpointNamesFollowThePminText) {
  temp_dir dir;
  run_options stop;
  stop.signal = SIGINT;
  stop.after_text = "Thread 0 starting";
  stop.delay_s = 1;
  std::vector<std::string> slow = std::vector<std::string>{"-P", std::to_string(a_hi)} + lasting(3, 1);
  run_result r = harness(dir, std::vector<std::string>{"-p", "1e12"} + slow, stop);
  ASSERT_EQ(r.shell_status(), 130) << r.err;
  ASSERT_TRUE(dir.exists("kvcheck1e12.txt"));
  r = harness(dir, std::vector<std::string>{"-p", "1000000000000"} + slow, stop);
  ASSERT_EQ(r.shell_status(), 130) << r.err;
  EXPECT_EQ(r.err.find("Resuming"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list().size(), 2u);
  ASSERT_TRUE(dir.exists("kvcheck1000000000000.txt"));

  // Under the fixed read name a checkpoint is found whatever the pmin text;
  // that file is read but never written or deleted.
  std::string stored = dir.read("kvcheck1e12.txt");
  uint64_t p = 0;
  ASSERT_TRUE(whole_checkpoint(stored, &p)) << stored;
  dir.write("kvcheckpoint.txt", stored);
  ASSERT_EQ(unlink(dir.file("kvcheck1e12.txt").c_str()), 0);
  ASSERT_EQ(unlink(dir.file("kvcheck1000000000000.txt").c_str()), 0);
  r = harness(dir, {"-p", "1000000000000", "-P", std::to_string(a_hi), "-t", "2"});
  EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(p) + " in kvcheckpoint.txt\n"),
            std::string::npos)
      << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, "", &t));
  EXPECT_EQ(t, cached_totals(a_lo, a_hi));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"kvcheckpoint.txt"});
  EXPECT_EQ(dir.read("kvcheckpoint.txt"), stored);
}

// A checkpoint that cannot be written leaves the previous one as it was, and
// the run goes on.
TEST(DriverRun, UnwritableCheckpointKeepsThePreviousOne) {
  const uint64_t mid = 1000031415927;
  temp_dir dir;
  const std::string stored = checkpoint_at(a_lo, mid);
  dir.write("kvcheck1e12.txt", stored);
  ASSERT_EQ(mkdir(dir.file("kvcheck1e12.txt.tmp").c_str(), 0755), 0);
  run_options stop;
  stop.signal = SIGINT;
  stop.after_text = "Thread 0 starting";
  stop.delay_s = 1.5;
  run_result r = harness(
      dir, std::vector<std::string>{"-p", "1e12", "-P", std::to_string(a_hi), "-c", "1"} + lasting(3, 1),
      stop);
  EXPECT_EQ(r.shell_status(), 130) << r.err;
  EXPECT_NE(r.err.find("Sieve incomplete"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("kvcheck1e12.txt"), stored);
  ASSERT_EQ(rmdir(dir.file("kvcheck1e12.txt.tmp").c_str()), 0);
  r = harness(dir, {"-p", "1e12", "-P", std::to_string(a_hi)});
  EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(mid)), std::string::npos);
  expect_complete(r, dir, a_lo, a_hi, "after the blocked checkpoints");
}

} // namespace
