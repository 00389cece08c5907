// The run lifecycle: start-up, the main thread's timed wait loop (status lines
// and checkpoint rendezvous at their periods), and the end of the run.
// The only thing the driver knows of the range is the prime source's
// position: every prime below it has been handed to the search layer, so the
// run is complete exactly when the final position reaches pmax.
#include "driver/run.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>

#include "driver/checkpoint.h"
#include "driver/disk_faults.h"
#include "driver/options.h"
#include "driver/rate_targets.h"
#include "base/memory_limits.h"
#include "base/platform.h"
#include "base/unsaved_factors.h"
#include "driver/run_state.h"
#include "driver/status.h"
#include "base/util.h"
#include "driver/worker.h"
#include "primes/prime_source.h"
#include "primes/small_primes.h"
#include "search/search_hooks.h"

#ifdef KORVANE_BOINC
#include "boinc/boinc_glue.h"
#endif

run_config g_config;
run_state g_state;

static constexpr uint64_t p_limit = 4611686018427387904ull; // 2^62
static constexpr uint64_t default_span = 1000000000;       // pmax = pmin + 1e9

// Periods of the wait loop in microseconds (0 checkpoint: none).
static uint64_t report_us = 0;
static uint64_t checkpoint_us = 0;
// A stop target ended the run: its terms are sieved to the final position.
static bool target_stop = false;

struct saved_disposition {
  int sig;
  struct sigaction previous;
  bool ignored; // ignored at start: left ignored, never touched again
};
static saved_disposition stop_signals[2] = {{SIGINT, {}, false}, {SIGTERM, {}, false}};

static void restore_stop_handlers();

// Set once the wait loop is left: from then on the first stop signal also
// puts the previous dispositions back, so that a second one does what the
// platform's default says. The handler may run on any thread. The handler
// stores a seen flag, then loads this; begin_run_end stores this, then loads
// the seen flags. Sequentially consistent, so at least one of the two sees
// the other's store and the dispositions are always put back.
static std::atomic<int> run_ending{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void on_stop_signal(int sig) {
  if (sig == SIGINT) g_state.sigint_seen = 1;
  if (sig == SIGTERM) g_state.sigterm_seen = 1;
  g_state.stop_requested = 1;
  if (run_ending) restore_stop_handlers(); // sigaction is async-signal-safe
}

// A signal ignored when the program started stays ignored.
static void install_stop_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (saved_disposition& s : stop_signals) {
    sigaction(s.sig, &action, &s.previous);
    s.ignored = !(s.previous.sa_flags & SA_SIGINFO) && s.previous.sa_handler == SIG_IGN;
    if (s.ignored) sigaction(s.sig, &s.previous, nullptr);
  }
}

static void restore_stop_handlers() {
  for (saved_disposition& s : stop_signals)
    if (!s.ignored) sigaction(s.sig, &s.previous, nullptr);
}

// The end of the run begins. A stop signal already received gets the
// previous dispositions back at once, so a second one ends the process as
// the platform's default does. Without one the handler stays until the
// first signal: a signal that comes while the last workers finish (or the
// final checkpoint is written) still ends the run with its messages and its
// final checkpoint, and then by that signal.
static void begin_run_end() {
  run_ending = 1;
  if (g_state.sigint_seen || g_state.sigterm_seen) restore_stop_handlers();
}

// pmin at least 3, and pmax above it: defaulted to pmin + 1e9 when not given.
static void complete_range() {
  if (g_config.pmin < 3) g_config.pmin = 3;
  if (g_config.pmin < g_config.pmax) return;
  if (g_config.pmax == 0 && g_config.pmin < p_limit - default_span) {
    fprintf(stderr, "%spmax not specified, using default pmax = pmin + 1e9\n", message_prefix());
    g_config.pmax = g_config.pmin + default_span;
    return;
  }
  fprintf(stderr, "%sOption out of range: pmax must be greater than pmin\n", message_prefix());
  program_exit(1);
}

// Periods, chunk size, process priority and qmax, before anything is built.
static void fit_settings() {
  report_us = static_cast<uint64_t>(g_config.report) * 1000000u;
  checkpoint_us = static_cast<uint64_t>(g_config.checkpoint) * 1000000u;
  // Every worker must be able to hold a chunk of the same block.
  uint32_t threads = static_cast<uint32_t>(g_config.nthreads);
  if (g_config.blocksize / g_config.chunksize < threads)
    g_config.chunksize = g_config.blocksize / threads;
  // The BOINC client owns the priority of the programs it runs (nice 10 for
  // GPU tasks, 19 for CPU tasks, or what the volunteer set): this build
  // leaves it alone whatever -z says.
  if constexpr (!boinc_build) set_process_priority(g_config.priority);
  // Before any pool of CPU threads starts: they are sized from it.
  set_cpu_thread_cap(g_config.cputhreads);
  uint64_t q = g_config.qmax;
  if (q * q > g_config.pmax)
    g_config.qmax = static_cast<uint32_t>(std::sqrt(static_cast<double>(g_config.pmax)));
}

// Steps up to the point where the workers can start: settings, tables, the
// search layer, the checkpoint and the prime source at the resume point.
static void start_up(int argc, char** argv) {
  g_state.clock.program_start_us = wall_clock_us();
  printf("%s", version_line);
  read_config_file();
  parse_command_line(argc, argv);
#ifdef KORVANE_BOINC
  if (init_boinc() != 0) {
    error_print("BOINC initialization failed!\n");
    program_exit(1);
  }
#endif
  // Before anything large is allocated and before any thread starts.
  memory_limits_init(g_config.memory_cap);
  complete_range();
  if (!g_config.pmin_text) g_config.pmin_text = strdup_or_exit("");
  make_checkpoint_name();
  fit_settings();
  search_setup();
  fprintf(stderr, "%sSieve started: %" PRIu64 " <= p < %" PRIu64 "\n", message_prefix(),
          g_config.pmin, g_config.pmax);
  g_config.p_start = read_checkpoint() | 1;
  g_state.source = prime_source_create(g_config.p_start, g_config.pmax, g_config.qmax,
                                       g_config.blocksize, g_config.chunksize, g_config.blocks);
  install_stop_handlers();
}

static void start_clocks() {
  run_clock& c = g_state.clock;
  c.sieve_start_seconds = calendar_seconds();
  c.sieve_start_us = wall_clock_us();
  c.sieve_start_cpu_us = process_cpu_us();
  rate_start(g_config.p_start);
}

#ifndef KORVANE_BOINC
static void start_workers() {
  g_state.arrive_sem = sem_create();
  g_state.resume_sem = sem_create();
  start_clocks();
  for (int i = 0; i < g_config.nthreads; ++i) {
    int rc = thread_start(i, worker_thread);
    if (rc != 0) {
      errno = rc;
      perror("_beginthreadex");
      // The workers already started stop after their chunk and end before
      // the process does: exit's destructors must not run under them.
      g_state.stop_requested = 1;
      thread_wait_all();
      thread_release_all();
      program_exit(1);
    }
  }
  run_clock& c = g_state.clock;
  g_state.last_checkpoint_time = c.last_report_us = c.sieve_start_us;
  c.last_report_cpu_us = c.sieve_start_cpu_us;
  g_state.last_checkpoint_p = c.last_report_p = g_config.p_start;
}

// Milliseconds until the next status line or periodic checkpoint is due.
static uint32_t wait_timeout_ms(uint64_t now) {
  uint64_t deadline = g_state.clock.last_report_us + report_us;
  uint64_t next_checkpoint = g_state.last_checkpoint_time + checkpoint_us;
  if (checkpoint_us != 0 && next_checkpoint < deadline) deadline = next_checkpoint;
  if (deadline <= now) return 0;
  uint64_t ms = (deadline - now + 999) / 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// The main thread's loop: wakes for status lines and checkpoints, and leaves
// when a worker has ended or a stop was requested.
static void wait_loop() {
  run_clock& c = g_state.clock;
  while (!g_state.stop_requested) {
    uint64_t now = wall_clock_us();
    uint64_t cpu = process_cpu_us();
    // A stop target crossed stops the run as a stop signal does.
    if (rate_poll(prime_source_position(g_state.source))) {
      target_stop = true;
      g_state.stop_requested = 1;
      break;
    }
    if (now >= c.last_report_us + report_us) {
      uint64_t p = prime_source_position(g_state.source);
      char tail[96];
      rate_status_tail(tail, sizeof tail);
      print_status(now, cpu, p, tail);
      c.last_report_us = now;
      c.last_report_cpu_us = cpu;
      c.last_report_p = p;
    }
    if (checkpoint_us != 0 && now >= g_state.last_checkpoint_time + checkpoint_us &&
        !g_state.worker_finished)
      checkpoint_rendezvous(now);
    int ended = thread_wait_any(wait_timeout_ms(now));
    if (ended < 0) continue;
    int status = thread_exit_status(ended);
    if (status != 0 && status != -1) g_state.stop_requested = 1;
    break;
  }
}

// Joins every worker; true when one of them ended abnormally.
static bool join_workers() {
  fprintf(stderr, "\n%sWaiting for threads to exit", message_prefix());
  thread_wait_all();
  bool failed = false;
  for (int i = 0; i < thread_count(); ++i) {
    int status = thread_exit_status(i);
    if (status != 0 && status != -1) {
      fprintf(stderr, "%sThread %d failed: %lX\n", message_prefix(), i,
              static_cast<unsigned long>(static_cast<unsigned>(status)));
      failed = true;
    }
  }
  thread_release_all();
  sem_destroy(g_state.arrive_sem);
  sem_destroy(g_state.resume_sem);
  g_state.arrive_sem = g_state.resume_sem = nullptr;
  return failed;
}
#endif

#ifdef KORVANE_BOINC
// BOINC build: the end position as the final checkpoint, unless the range is
// complete. A checkpoint at or past pmax is refused on reading, so writing
// one would only replace the last valid checkpoint with one that restarts
// the work unit from pmin, should the process be ended before the file is
// deleted (the end of the run is a critical section, but a kill is a kill).
static void write_final_checkpoint(uint64_t p_end) {
  if (p_end < g_config.pmax) write_checkpoint(p_end);
}
#endif

// Complete/incomplete, the search layer's finish, the summary and timing
// lines, then a received stop signal again (its own disposition is back).
// Returns 0, or the exit status of a remaining-terms file that could not be
// written.
static int finish_run(uint64_t p_end, bool failed) {
  // Factors that could not be written: the checkpoint stays before the first
  // of them, and the run counts as done only up to there.
  const uint64_t p_reached = p_end; // the rates of the timing lines
  if (g_unsaved_factors.load() > 0 && checkpoint_resume_point() < p_end) p_end = checkpoint_resume_point();
  if (p_end >= g_config.pmax) {
    fprintf(stderr, "\n%sSieve complete: %" PRIu64 " <= p < %" PRIu64 "\n", message_prefix(),
            g_config.pmin, g_config.pmax);
    delete_checkpoint();
  } else {
    fprintf(stderr, "\n%sSieve incomplete: %" PRIu64 " <= p < %" PRIu64 "\n", message_prefix(),
            g_config.pmin, p_end);
  }
  // A target crossed as the last batch ended the range stopped nothing.
  if (target_stop && p_end < g_config.pmax) print_target_stop(p_end);
  int terms_status = 0;
  if (!failed && (p_end >= g_config.pmax || target_stop))
    terms_status = search_sieved_to(p_end < g_config.pmax ? p_end : g_config.pmax);
  search_finish(p_end);
  // A run that sieved nothing (no worker could work) has no rate to tell.
  if (!failed && p_end > g_config.p_start) print_rate_line(p_end);
  prime_source_destroy(g_state.source);
  g_state.source = nullptr;
  small_primes_free();
  if (!failed) {
    uint64_t count = g_config.base_count, sum = g_config.base_sum;
    for (int i = 0; i < g_config.nthreads; ++i) {
      count += g_state.stats[i].count;
      sum += g_state.stats[i].sum;
    }
    fprintf(stderr, "%scount=%" PRIu64 ",sum=0x%016" PRIx64 "\n", message_prefix(), count, sum);
  }
  print_timing_lines(p_reached);
  // Output still buffered would be lost if the signal ends the process.
  fflush(stdout);
  restore_stop_handlers();
  if (g_state.sigint_seen) raise(SIGINT);
  if (g_state.sigterm_seen) raise(SIGTERM);
  return terms_status;
}

// A range left incomplete, with no stop requested, because workers could not
// start: a failure, reported and ended with status 1 rather than as an
// interrupted run.
static bool incomplete_for_want_of_workers(uint64_t p_end) {
  const int unable = workers_unable_to_work();
  if (p_end >= g_config.pmax || g_state.stop_requested || unable == 0) return false;
  fprintf(stderr, "%sError: the sieve is incomplete: %d of %d workers could not work.\n", message_prefix(), unable,
          g_config.nthreads > 0 ? g_config.nthreads : 1);
  return true;
}

// A run whose factors could not all be written is no success, whatever else
// it did: the same command run again, once there is room, finds them again.
static int end_status(bool failed) {
  if (g_unsaved_factors.load() > 0) {
    if constexpr (boinc_build) program_temporary_exit("factors could not be written (a full disk?)");
    return unsaved_factors_status;
  }
  return failed ? 1 : 0;
}

int korvane_main(int argc, char** argv) {
  start_up(argc, argv);
#ifdef KORVANE_BOINC
  start_clocks();
  worker_thread(0);
  begin_run_end();
  uint64_t p_end = prime_source_position_unlocked(g_state.source);
  write_final_checkpoint(p_end);
  const int terms_status = finish_run(p_end, false);
  const int status = end_status(incomplete_for_want_of_workers(p_end));
  program_exit(status != 0 ? status : terms_status);
#else
  start_workers();
  wait_loop();
  begin_run_end();
  bool failed = join_workers();
  uint64_t p_end = g_state.last_checkpoint_p;
  if (!failed) {
    p_end = prime_source_position(g_state.source);
    write_checkpoint(p_end);
  }
  const int terms_status = finish_run(p_end, failed);
  const int status = end_status(failed || incomplete_for_want_of_workers(p_end));
  program_exit(status != 0 ? status : terms_status);
#endif
}
