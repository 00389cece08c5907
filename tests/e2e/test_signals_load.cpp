// SIGINT and SIGTERM under load: 32 workers with a checkpoint every second,
// stopped again and again on one chain of runs, each resuming from the
// checkpoint the previous one left: at start-up (before and after the
// handlers are in place), the moment a checkpoint is being written (workers
// parked, seen through inotify), around the next rendezvous, at random, and
// in the final drain, with a second signal while the run is stopping.
// After every run the checkpoint on disk must be whole, never behind the one
// before it, and hold exactly the count and sum of the primes below its
// position; every run whose workers started ends with the incomplete (or
// complete) message and dies by the signal it got, unless a signal (a second
// one, or a first one late in the range) came after the handlers were put
// back for the final drain: then it dies by that signal at once, and the
// last checkpoint stays. The chain's last run completes with the totals of
// an uninterrupted run. A last case checks that no periodic checkpoint is
// written with the position past the end of the range.
// Both programs: kv-driver-harness (its pretended work is sleeping, so the
// timing is the same on any machine) and korvane-cuda on the host backend
// (real load; the range is calibrated to the machine), whose factors over the
// chain must also equal those of an uninterrupted run.
// The existing Signals tests (one stop per run, SIGKILL, ignored SIGINT) are
// not repeated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/hardening_run.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"

using namespace hardening;

namespace {

const char* const checkpoint_name = "kvcheck1e12.txt";
// Any temporary file of the checkpoint (matched by its start).
const char* const checkpoint_temp = "kvcheck1e12.txt.";

std::string sig_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : std::to_string(sig); }

// One run of a chain: its signals, and which ways of ending are right.
struct round_plan {
  std::string what;
  std::vector<signal_event> events;
  // A second signal, meant for the moment the run is stopping (for the
  // reader: any signal that lands after the handlers are put back ends the
  // process at once, first or second).
  bool second_signal = false;
};

struct chain {
  std::string program;
  std::vector<std::string> args; // every run of the chain
  std::string out_prefix;        // of the search layer's totals line on stdout ("" for none)
  const prefix_totals* reference;
  uint64_t lo = 0, hi = 0;
  temp_dir dir;
  uint64_t last_p = 0; // position of the checkpoint on disk, 0 for none
  bool complete = false;
  int interrupted = 0, before_handlers = 0, after_handlers = 0;

  // Runs one round and checks how it ended and what it left.
  void run(round_plan plan) {
    SCOPED_TRACE(plan.what);
    std::string snapshot; // the checkpoint on disk when the last signal went out
    for (signal_event& e : plan.events)
      e.before = [this, &snapshot] { snapshot = dir.read(checkpoint_name); };
    hard_options o;
    o.cwd = dir.path;
    o.timeout_s = 300;
    o.events = plan.events;
    hard_result r = run_hard(program, args, o);
    ASSERT_FALSE(r.timed_out) << r.err;
    std::set<int> sent;
    for (const signal_event& e : r.events)
      if (e.sent) sent.insert(e.signal);
    const bool workers_started = r.err.find("Thread 0 starting") != std::string::npos;
    const bool ended = r.err.find("\nSieve incomplete: ") != std::string::npos ||
                       r.err.find("\nSieve complete: ") != std::string::npos;
    if (r.shell_status() == 0) {
      // The range was done before any signal went out, or the signal met a
      // process that had already printed its last line and was leaving (a
      // signal sent to an exiting process has no effect).
      for (const signal_event& e : r.events) {
        if (!e.sent) continue;
        EXPECT_NE(r.err.substr(0, e.err_read_at_send).find("Average processor utilization"), std::string::npos)
            << "signal " << e.signal << " sent at " << e.sent_at_s << " s\n" << r.err;
      }
    } else {
      EXPECT_TRUE(sent.count(r.term_signal)) << "status " << r.shell_status() << "\n" << r.err;
    }
    if (!workers_started) {
      // Before the handlers were installed (they come before the threads):
      // the default action, no end messages.
      EXPECT_FALSE(ended) << r.err;
      ++before_handlers;
    } else if (!ended) {
      // Only once the wait loop is left (the final drain, announced by
      // "Waiting for threads to exit") may a signal end the process at once,
      // and only a second one: the first puts the handlers back.
      EXPECT_NE(r.err.find("Waiting for threads to exit"), std::string::npos)
          << "killed while its handlers were in place\n" << r.err;
      EXPECT_GE(std::count_if(r.events.begin(), r.events.end(), [](const signal_event& e) { return e.sent; }), 2)
          << "a first signal ended the process at once\n" << r.err;
      ++after_handlers;
    } else {
      check_end_lines(r);
    }
    if (r.shell_status() != 0 && ended) ++interrupted;
    check_checkpoint(r, snapshot, ended);
    std::cout << "[ signals ]   " << plan.what << ": status " << r.shell_status() << ", "
              << r.elapsed_s << " s, " << (ended ? "end messages" : "no end messages")
              << ", checkpoint at " << last_p << "\n";
  }

  void check_end_lines(const hard_result& r) {
    totals driver;
    ASSERT_TRUE(totals_in(r.err, &driver)) << r.err;
    if (!out_prefix.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex(out_prefix + "count=(\\d+),sum=0x([0-9a-f]{16})\n")))
          << r.out;
      totals search{std::stoull(m[1]), std::stoull(m[2], nullptr, 16)};
      EXPECT_EQ(driver, search);
    }
    std::smatch m;
    if (std::regex_search(r.err, m, std::regex("\nSieve incomplete: 1000000000000 <= p < (\\d+)\n"))) {
      uint64_t reached = std::stoull(m[1]);
      EXPECT_EQ(driver, reference->below(reached)) << "at " << reached;
      EXPECT_GE(reached, last_p);
      EXPECT_LT(reached, hi);
    } else {
      EXPECT_NE(r.err.find("\nSieve complete: 1000000000000 <= p < " + std::to_string(hi) + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(driver, reference->all());
      complete = true;
    }
  }

  // Whole, not behind, and with the count and sum of the primes below it.
  void check_checkpoint(const hard_result& r, const std::string& snapshot, bool ended) {
    std::string text = dir.read(checkpoint_name);
    if (!snapshot.empty()) {
      checkpoint_line before;
      EXPECT_TRUE(whole_checkpoint(snapshot, &before)) << "torn when the signal went out:\n" << snapshot;
    }
    if (text.empty()) {
      if (complete) return; // deleted by the complete run
      EXPECT_EQ(last_p, 0u) << "the checkpoint at " << last_p << " was lost\n" << r.err;
      return;
    }
    checkpoint_line c;
    ASSERT_TRUE(whole_checkpoint(text, &c)) << text;
    EXPECT_EQ(c.pmin, lo);
    EXPECT_GE(c.p, last_p) << "the checkpoint went back";
    EXPECT_EQ((totals{c.count, c.sum}), reference->below(c.p)) << "at " << c.p;
    if (c.p >= hi) {
      // Killed by a second signal between the final checkpoint of a complete
      // range and its deletion: the next run ignores it and starts again.
      std::cout << "[ signals ] note: a final checkpoint at the end of the range was left\n";
      last_p = 0;
      return;
    }
    std::smatch m;
    if (ended && std::regex_search(r.err, m, std::regex("\nSieve incomplete: 1000000000000 <= p < (\\d+)\n"))) {
      EXPECT_EQ(c.p, std::stoull(m[1]));
    }
    last_p = c.p;
  }
};

signal_event make_event(signal_event::trigger_kind kind, const std::string& what, int sig, double delay) {
  signal_event e;
  e.kind = kind;
  e.what = what;
  e.signal = sig;
  e.delay_s = delay;
  return e;
}

signal_event at_start(int sig, double delay) { return make_event(signal_event::at_start, "", sig, delay); }

signal_event on_text(int sig, const std::string& text, double delay) {
  return make_event(signal_event::on_text, text, sig, delay);
}

// The temporary file of a checkpoint appears once the workers are parked.
signal_event on_checkpoint_write(int sig, double delay) {
  return make_event(signal_event::on_file_created, checkpoint_temp, sig, delay);
}

// The rounds of one chain for stop signal `sig` (`other` is the other one).
// With `alternate`, every other round swaps the two signals.
std::vector<round_plan> plans(int sig, int other, std::mt19937& random, double run_s, bool alternate) {
  std::uniform_real_distribution<double> early(0, 0.03), small(0, 0.15), anywhere(0.1, run_s * 0.15);
  std::vector<round_plan> rounds = {
      {"start-up, " + sig_name(sig), {at_start(sig, early(random))}},
      {"start-up, after the threads start", {on_text(sig, "Thread 0 starting", 0)}},
      {"checkpoint being written", {on_checkpoint_write(sig, 0)}},
      {"just after a checkpoint", {on_checkpoint_write(sig, small(random))}},
      {"around the next rendezvous", {on_checkpoint_write(sig, 0.9 + small(random))}},
      {"random moment", {on_text(sig, "Thread 0 starting", anywhere(random))}},
      {"second signal while the main thread is still waiting",
       {on_text(sig, "Thread 0 starting", anywhere(random)), on_text(other, "Thread 0 starting", 0)},
       true},
      {"second signal in the final drain",
       {on_text(sig, "Thread 0 starting", anywhere(random)), on_text(other, "Waiting for threads to exit", 0)},
       true},
      {"same signal twice in the final drain",
       {on_text(sig, "Thread 0 starting", anywhere(random)), on_text(sig, "Waiting for threads to exit", 0)},
       true},
  };
  for (size_t i = 1; alternate && i < rounds.size(); i += 2) {
    for (signal_event& e : rounds[i].events) e.signal = e.signal == sig ? other : sig;
    rounds[i].what += ", " + sig_name(rounds[i].events[0].signal) + " first";
  }
  return rounds;
}

void fix_second_delays(std::vector<round_plan>& rounds) {
  // The second signal of "while still waiting" follows the first by 20 ms.
  for (round_plan& p : rounds)
    if (p.what.rfind("second signal while", 0) == 0) p.events[1].delay_s = p.events[0].delay_s + 0.02;
}

// Runs the chain to its end: the rounds, then resumes without signals.
// `only`: the rounds to run, by the start of their names (empty: all).
void run_chain(chain& c, int sig, int other, std::mt19937& random, double run_s, bool alternate = false,
               const std::vector<std::string>& only = {}) {
  std::vector<round_plan> rounds;
  for (round_plan& p : plans(sig, other, random, run_s, alternate)) {
    bool take = only.empty();
    for (const std::string& o : only) take = take || p.what.rfind(o, 0) == 0;
    if (take) rounds.push_back(std::move(p));
  }
  fix_second_delays(rounds);
  for (round_plan& p : rounds) {
    if (c.complete) break;
    c.run(p);
    if (testing::Test::HasFatalFailure()) return;
  }
  for (int i = 0; i < 3 && !c.complete; ++i) c.run({"resumed to the end", {}});
  EXPECT_TRUE(c.complete);
  for (const std::string& name : c.dir.list())
    EXPECT_EQ(name, "kvfactors.txt") << "left behind";
  std::cout << "[ signals ] " << sig_name(sig) << (alternate ? " and the other" : "") << ": "
            << c.interrupted << " runs ended incomplete, "
            << c.before_handlers << " killed before the handlers were installed, " << c.after_handlers
            << " after they were put back\n";
}

// kv-driver-harness: 32 workers, a run of about 10 s when nothing stops it
// (the rounds take a second or two of it each).
TEST(SignalsLoad, HarnessWith32WorkersAndACheckpointEverySecond) {
  static const prefix_totals reference(1000000000000ull, 1000100000000ull);
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const double run_s = 10;
  const int delay_us = static_cast<int>(run_s * 1e6 * 32 / 3533);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig_name(sig));
    chain c;
    c.program = KV_DRIVER_PROGRAM;
    c.args = {"-p", "1e12", "-P", "1000100000000", "-t", "32", "-c", "1", "-b", std::to_string(delay_us)};
    c.out_prefix = "fake_search ";
    c.reference = &reference;
    c.lo = 1000000000000ull;
    c.hi = 1000100000000ull;
    run_chain(c, sig, sig == SIGINT ? SIGTERM : SIGINT, random, run_s);
  }
}

// korvane-cuda: 32 workers sharing the host device, real confirmation and
// factors; the chain's factors file holds every factor of an uninterrupted
// run and no other.
TEST(SignalsLoad, RealProgramWith32WorkersAndACheckpointEverySecond) {
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const double run_s = 9;
  slow_run s = calibrated(run_s, 32);
  const prefix_totals reference(s.lo, s.hi);
  // Small chunks: 32 workers sharing one host device take a while over each.
  const std::vector<std::string> args = s.args({"-t", "32", "-c", "1", "-C", "2048"});

  temp_dir whole;
  hard_options o;
  o.cwd = whole.path;
  hard_result straight = run_hard(KV_PROGRAM, args, o);
  ASSERT_EQ(straight.shell_status(), 0) << straight.err;
  totals t;
  ASSERT_TRUE(totals_in(straight.err, &t));
  ASSERT_EQ(t, reference.all());
  const std::set<std::string> want = factor_lines_in(whole.read("kvfactors.txt"));
  std::cout << "[ signals ] real program: range " << s.lo << " .. " << s.hi << ", " << straight.elapsed_s
            << " s uninterrupted, " << want.size() << " factors\n";

  // One chain, the rounds alternating between SIGINT and SIGTERM first.
  chain c;
  c.program = KV_PROGRAM;
  c.args = args;
  c.reference = &reference;
  c.lo = s.lo;
  c.hi = s.hi;
  // The rounds that matter most with real work (the harness runs them all):
  // they take about 6 s of the range.
  run_chain(c, SIGINT, SIGTERM, random, std::max(straight.elapsed_s, 1.0), true,
            {"start-up, SIG", "checkpoint being written", "around the next rendezvous", "random moment",
             "second signal in the final drain"});
  // Nothing lost: the lines found again after a resume are repeats.
  EXPECT_EQ(factor_lines_in(c.dir.read("kvfactors.txt")), want);
}

} // namespace

namespace {

// The mended fault of DriverRun.IdleWorkersDoNotEndTheWaitLoop, with the real
// program: -t 3 on the one host device leaves workers 1 and 2 without a GPU
// ("GPU 1 not compute-capable."), so they end at once; the main thread must
// go on printing status lines and taking checkpoints (each lands by a rename,
// counted through inotify) until worker 0 is done, with the right totals and
// the factors of a one-worker run.
TEST(IdleWorkersReal, StatusLinesAndCheckpointsGoOnWithTheRealProgram) {
  slow_run s = calibrated(4, 1);
  const prefix_totals reference(s.lo, s.hi);
  temp_dir one;
  hard_options o1;
  o1.cwd = one.path;
  hard_result single = run_hard(KV_PROGRAM, s.args({"-t", "1"}), o1);
  ASSERT_EQ(single.shell_status(), 0) << single.err;

  temp_dir dir;
  hard_options o;
  o.cwd = dir.path;
  o.watch_rename = checkpoint_name;
  // Default device choice: worker i takes GPU i, and only GPU 0 exists.
  std::vector<std::string> args = s.args({"-t", "3", "-c", "1", "-r", "1"});
  args.erase(std::find(args.begin(), args.end(), "-d"), std::find(args.begin(), args.end(), "-d") + 2);
  hard_result r = run_hard(KV_PROGRAM, args, o);
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find("GPU 1 not compute-capable.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GPU 2 not compute-capable.\n"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, " completed"), 1u) << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << r.err;
  EXPECT_EQ(t, reference.all());
  EXPECT_NE(r.err.find("\nSieve complete: 1000000000000 <= p < " + std::to_string(s.hi) + "\n"),
            std::string::npos);
  const double seconds = sieve_seconds(r.err);
  std::cout << "[ idle workers ] " << seconds << " s of sieve, " << occurrences(r.out, " p/sec, ")
            << " status lines, " << r.renames << " checkpoints written\n";
  if (seconds >= 3) {
    EXPECT_GE(occurrences(r.out, " p/sec, "), 2u) << r.out;
    // At least the periodic ones of the first two seconds, and the final one.
    EXPECT_GE(r.renames, 3u);
  }
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), factor_lines_in(one.read("kvfactors.txt")));
  EXPECT_EQ(found_count(r.out), found_count(single.out));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"kvfactors.txt"});
}

} // namespace

namespace {

// Two workers, one chunk each (the whole range handed out at once), each
// chunk about 1.4 s of pretended work: the periodic rendezvous at 1 s gathers
// the workers only when both chunks are done, with the position past pmax. A
// checkpoint written there would say "done" in a form that the next start
// refuses (p < pmax is required), so a run killed before its end would start
// again from pmin: the driver keeps the previous checkpoint instead, and the
// one checkpoint written is the final one.
TEST(SignalsLoad, NoPeriodicCheckpointPastTheEndOfTheRange) {
  const uint64_t lo = 1000000000000ull, hi = lo + 2 * 262144;
  temp_dir dir;
  hard_options o;
  o.cwd = dir.path;
  o.watch_rename = checkpoint_name;
  hard_result r = run_hard(KV_DRIVER_PROGRAM,
                           {"-p", "1e12", "-P", std::to_string(hi), "-t", "2", "-c", "1", "-b", "150000"}, o);
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << r.err;
  EXPECT_EQ(t, reference_totals(lo, hi));
  EXPECT_GE(sieve_seconds(r.err), 1.2) << "the chunks were done before the first checkpoint period";
  EXPECT_EQ(occurrences(r.err, "fake_search: checkpoint written\n"), 1u) << r.err;
  EXPECT_EQ(r.renames, 1u);
  EXPECT_TRUE(dir.list().empty());
}

} // namespace
