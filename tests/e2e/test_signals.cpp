// Stopping a run with kv-driver-harness: SIGINT and SIGTERM end the run
// incomplete with a checkpoint at the reached position, the summary lines and
// death by that signal; SIGKILL at any moment leaves a checkpoint that is the
// previous or the next one. Either way, resuming gives the totals of one
// uninterrupted run, counted by an independent prime sieve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/hardening_run.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace {

const uint64_t lo = 1000000000000, hi = 1000100000000;
const char* const pmin_arg = "1e12";
const std::string pmax_arg = std::to_string(hi);
// Batches of 1024 primes in the range: about 3533.
const uint32_t batches = 3533;

const totals& reference() {
  static const totals t = reference_totals(lo, hi);
  return t;
}

// A run over the range with `threads` workers that lasts about `seconds`
// when nothing stops it.
std::vector<std::string> args_for(int threads, double seconds) {
  std::vector<std::string> args = {"-p", pmin_arg, "-P", pmax_arg, "-t", std::to_string(threads)};
  if (seconds > 0) {
    args.push_back("-b");
    args.push_back(std::to_string(static_cast<int>(seconds * 1e6 * threads / batches)));
  }
  return args;
}

run_result harness(const temp_dir& dir, const std::vector<std::string>& args,
                   run_options options = {}) {
  options.cwd = dir.path;
  options.timeout_s = 120;
  return run_program(KV_DRIVER_PROGRAM, args, options);
}

// The final, uninterrupted run: it resumes and its totals are the reference.
void expect_resumed_to_the_end(const temp_dir& dir, int threads, const std::string& what) {
  run_result r = harness(dir, args_for(threads, 0));
  EXPECT_EQ(r.shell_status(), 0) << what << "\n" << r.err;
  EXPECT_NE(r.err.find("Sieve complete: 1000000000000 <= p < 1000100000000\n"), std::string::npos)
      << what << "\n" << r.err;
  totals driver, search;
  ASSERT_TRUE(totals_in(r.err, "", &driver)) << what << "\n" << r.err;
  ASSERT_TRUE(totals_in(r.out, "fake_search ", &search)) << what << "\n" << r.out;
  EXPECT_EQ(driver, reference()) << what;
  EXPECT_EQ(search, reference()) << what;
  EXPECT_TRUE(dir.list().empty()) << what << ": left " << dir.list().front();
}

TEST(Signals, StopSignalEndsTheRunIncompleteAndResumable) {
  const struct {
    int sig;
    int threads;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 3}, {SIGINT, 32}};
  for (const auto& c : cases) {
    std::string what = std::string(strsignal(c.sig)) + ", " + std::to_string(c.threads) + " threads";
    temp_dir dir;
    run_options stop;
    stop.signal = c.sig;
    stop.after_text = "Thread 0 starting";
    stop.delay_s = 1;
    run_result r = harness(dir, args_for(c.threads, 3), stop);
    EXPECT_EQ(r.shell_status(), 128 + c.sig) << what << "\n" << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex("\nSieve incomplete: 1000000000000 <= p < (\\d+)\n")))
        << what << "\n" << r.err;
    uint64_t reached = std::stoull(m[1]);
    EXPECT_GT(reached, lo) << what;
    EXPECT_LT(reached, hi) << what;
    for (int i = 0; i < c.threads; ++i)
      EXPECT_NE(r.err.find("\nThread " + std::to_string(i) + " interrupted"), std::string::npos)
          << what << " thread " << i;
    totals driver, search;
    EXPECT_TRUE(totals_in(r.err, "", &driver)) << what << "\n" << r.err;
    EXPECT_TRUE(totals_in(r.out, "fake_search ", &search)) << what << "\n" << r.out;
    EXPECT_EQ(driver, search) << what;
    EXPECT_NE(r.err.find("\nAverage processor utilization: "), std::string::npos) << what;
    // The checkpoint holds the reached position; nothing else is left.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"kvcheck1e12.txt"}) << what;
    EXPECT_NE(dir.read("kvcheck1e12.txt").find(",p=" + std::to_string(reached) + ","),
              std::string::npos)
        << what;
    run_result again = harness(dir, args_for(c.threads, 0));
    EXPECT_NE(again.err.find("Resuming from checkpoint p=" + std::to_string(reached) +
                             " in kvcheck1e12.txt\n"),
              std::string::npos)
        << what << "\n" << again.err;
    totals resumed;
    ASSERT_TRUE(totals_in(again.err, "", &resumed)) << what;
    EXPECT_EQ(resumed, reference()) << what;
    EXPECT_TRUE(dir.list().empty()) << what;
  }
}

// SIGKILL leaves no chance to clean up: whatever moment it hits, the
// checkpoint on disk must be one whose totals match its position.
TEST(Signals, KilledAtRandomMomentsThenResumed) {
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_real_distribution<double> moment(0.1, 2.0);
  temp_dir dir;
  for (int round = 0; round < 4; ++round) {
    run_options kill;
    kill.signal = SIGKILL;
    kill.after_text = "Sieve started";
    kill.delay_s = moment(random);
    std::vector<std::string> args = args_for(2, 3);
    args.insert(args.end(), {"-c", "1"});
    run_result r = harness(dir, args, kill);
    if (r.shell_status() == 0) break; // the range was finished before the kill
    EXPECT_EQ(r.term_signal, SIGKILL) << "round " << round << "\n" << r.err;
  }
  expect_resumed_to_the_end(dir, 3, "after the kills");
}

// A signal ignored when the program starts stays ignored: the run completes.
// The wait loop ends when the first worker ends; worker 1 (-s) takes 1.5 s
// longer over its end. A first stop signal in that time is still handled:
// the run ends with its messages (the range is done, so complete, and its
// checkpoint deleted), then by that signal. A second one ends it at once.
TEST(Signals, FirstSignalWhileTheLastWorkerFinishesIsHandled) {
  std::vector<std::string> args = args_for(2, 0);
  args.insert(args.end(), {"-s", "1500000"});
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string what = strsignal(sig);
    temp_dir dir;
    run_options stop;
    stop.signal = sig;
    stop.after_text = "Waiting for threads to exit";
    stop.delay_s = 0.3;
    run_result r = harness(dir, args, stop);
    EXPECT_EQ(r.shell_status(), 128 + sig) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("\nSieve complete: 1000000000000 <= p < 1000100000000\n"), std::string::npos)
        << what << "\n" << r.err;
    totals driver;
    ASSERT_TRUE(totals_in(r.err, "", &driver)) << what << "\n" << r.err;
    EXPECT_EQ(driver, reference()) << what;
    EXPECT_TRUE(dir.list().empty()) << what;

    temp_dir twice;
    hardening::hard_options o;
    o.cwd = twice.path;
    o.timeout_s = 120;
    for (double delay : {0.3, 0.6}) {
      hardening::signal_event e;
      e.kind = hardening::signal_event::on_text;
      e.what = "Waiting for threads to exit";
      e.delay_s = delay;
      e.signal = sig;
      o.events.push_back(e);
    }
    hardening::hard_result h = hardening::run_hard(KV_DRIVER_PROGRAM, args, o);
    EXPECT_EQ(h.shell_status(), 128 + sig) << what << "\n" << h.err;
    EXPECT_EQ(h.err.find("Sieve complete"), std::string::npos) << what << ": the second signal was not the default\n"
                                                                << h.err;
  }
}

TEST(Signals, IgnoredSigintStaysIgnored) {
  temp_dir dir;
  std::string command = "trap '' INT; exec '" + std::string(KV_DRIVER_PROGRAM) + "'";
  for (const std::string& a : args_for(2, 2)) command += " " + a;
  run_options interrupt;
  interrupt.cwd = dir.path;
  interrupt.signal = SIGINT;
  interrupt.after_text = "Thread 0 starting";
  interrupt.delay_s = 0.5;
  run_result r = run_program("/bin/sh", {"-c", command}, interrupt);
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("Sieve complete"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, "", &t)) << r.err;
  EXPECT_EQ(t, reference());
}

} // namespace
