// A preload library for the BOINC build's tests: it stands in front of five
// calls of the BOINC client API library, records what the program passes, and
// forwards each call to the real library (dlsym RTLD_NEXT). On Linux the
// library does nothing visible with normal_thread_priority, so this record is
// the way to observe it. The record goes to the file named by KV_BOINC_PROBE_LOG.
// KV_BOINC_PROBE_PACE_MS stretches each fraction-done call (a longer run at no
// cost in primes), and KV_BOINC_PROBE_STOP_AT sends the process SIGINT once the
// fraction done reaches that value (an interrupt at a known point of the range).
// KV_BOINC_PROBE_CHECKPOINT_ALWAYS=1 answers every boinc_time_to_checkpoint
// with yes (as the library does, inside a critical section), so that every
// chance the program has to checkpoint is taken; each completed checkpoint's
// position is read back from the file and the highest one recorded.
// It also counts the program's critical sections (their depth at the move
// of the factors file and at the finish call) and its setpriority calls.
// KV_BOINC_PROBE_END_PAUSE_MS holds the move of the temporary factors file
// (rename, in the end of the run) that long, after creating the file
// "kv_probe_in_end" in the working directory: a window in which to stop it.
#include <boinc/boinc_api.h>

#include <dlfcn.h>
#include <glob.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct probe_record {
  int fraction_calls = 0;
  double first_fraction = -1, last_fraction = -1;
  bool fraction_monotone = true, fraction_in_unit = true;
  int checkpoints = 0;           // boinc_checkpoint_completed calls
  int checkpoints_with_file = 0; // of those, with a kvcheck*.txt present
  unsigned long long checkpoint_p_max = 0; // highest position of those files
  bool stop_sent = false;
  int sections = 0;       // boinc_begin_critical_section calls of the program
  int section_depth = 0;  // the program's open sections
  int rename_depth = -1;  // the depth at the move of the temporary factors file
  int setpriority_calls = 0;
};

probe_record record;
// Set in the program (the client and its helpers carry the preload too).
bool program_initialised = false;

void log_line(const char* text) {
  const char* name = getenv("KV_BOINC_PROBE_LOG");
  if (!name || !*name) return;
  if (FILE* f = fopen(name, "a")) {
    fputs(text, f);
    fclose(f);
  }
}

template <typename F> F real_call(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether a kvcheck*.txt is present; its position into p (0 if unreadable).
bool checkpoint_file_present(unsigned long long& p) {
  glob_t g;
  bool found = glob("kvcheck*.txt", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  p = 0;
  if (found) {
    if (FILE* f = fopen(g.gl_pathv[0], "r")) {
      if (fscanf(f, "pmin=%*u,p=%llu", &p) != 1) p = 0;
      fclose(f);
    }
  }
  globfree(&g);
  return found;
}

double env_number(const char* name, double fallback) {
  const char* text = getenv(name);
  return text && *text ? atof(text) : fallback;
}

// The library's timer thread interrupts sleeps ten times a second, so the
// pause is measured on the clock rather than trusted to one sleep call.
void pause_ms(double ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(ms * 1000));
  while (std::chrono::steady_clock::now() < until) usleep(1000);
}

} // namespace

extern "C" int boinc_init_options(BOINC_OPTIONS* options) {
  char line[160];
  snprintf(line, sizeof line, "init_options normal_thread_priority=%d multi_thread=%d init_nice=%d\n",
           options->normal_thread_priority, options->multi_thread, getpriority(PRIO_PROCESS, 0));
  log_line(line);
  program_initialised = true;
  return real_call<int (*)(BOINC_OPTIONS*)>("boinc_init_options")(options);
}

extern "C" int boinc_fraction_done(double fraction) {
  if (record.fraction_calls > 0 && fraction < record.last_fraction) record.fraction_monotone = false;
  if (!(fraction >= 0.0 && fraction <= 1.0)) record.fraction_in_unit = false;
  if (record.fraction_calls++ == 0) record.first_fraction = fraction;
  record.last_fraction = fraction;
  pause_ms(env_number("KV_BOINC_PROBE_PACE_MS", 0));
  if (!record.stop_sent && fraction >= env_number("KV_BOINC_PROBE_STOP_AT", 2.0)) {
    record.stop_sent = true;
    kill(getpid(), SIGINT);
  }
  return real_call<int (*)(double)>("boinc_fraction_done")(fraction);
}

extern "C" int boinc_time_to_checkpoint(void) {
  if (env_number("KV_BOINC_PROBE_CHECKPOINT_ALWAYS", 0) != 0) {
    // The library's own section, not one of the program's.
    real_call<void (*)()>("boinc_begin_critical_section")();
    return 1;
  }
  return real_call<int (*)()>("boinc_time_to_checkpoint")();
}

extern "C" int boinc_checkpoint_completed(void) {
  ++record.checkpoints;
  unsigned long long p = 0;
  if (checkpoint_file_present(p)) ++record.checkpoints_with_file;
  if (p > record.checkpoint_p_max) record.checkpoint_p_max = p;
  return real_call<int (*)()>("boinc_checkpoint_completed")();
}

// A C++ function of the library (not in its extern "C" block).
int boinc_temporary_exit(int delay, const char* reason, bool is_notice) {
  char line[600];
  snprintf(line, sizeof line, "temporary_exit delay=%d notice=%d reason=%s\n", delay, is_notice ? 1 : 0,
           reason ? reason : "(none)");
  log_line(line);
  return real_call<int (*)(int, const char*, bool)>("_Z20boinc_temporary_exitiPKcb")(delay, reason, is_notice);
}

// Every end of the process that runs the exit handlers (the library's exit
// on a quit from the client among them), with the process id.
__attribute__((destructor)) void log_exit() {
  if (!program_initialised) return;
  char line[80];
  snprintf(line, sizeof line, "probe_exit pid=%d\n", static_cast<int>(getpid()));
  log_line(line);
}

extern "C" void boinc_begin_critical_section(void) {
  ++record.sections;
  ++record.section_depth;
  real_call<void (*)()>("boinc_begin_critical_section")();
}

extern "C" void boinc_end_critical_section(void) {
  --record.section_depth;
  real_call<void (*)()>("boinc_end_critical_section")();
}

extern "C" int setpriority(int which, id_t who, int prio) {
  ++record.setpriority_calls;
  return real_call<int (*)(int, id_t, int)>("setpriority")(which, who, prio);
}

// The move of the temporary factors file: its depth, and the pause.
extern "C" int rename(const char* from, const char* to) {
  if (from && strcmp(from, "kvfactors.txt.0") == 0) {
    record.rename_depth = record.section_depth;
    const double pause = env_number("KV_BOINC_PROBE_END_PAUSE_MS", 0);
    if (pause > 0) {
      if (FILE* f = fopen("kv_probe_in_end", "w")) fclose(f);
      pause_ms(pause);
    }
  }
  return real_call<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int boinc_finish(int status) {
  char line[600];
  snprintf(line, sizeof line,
           "fraction_calls=%d fraction_first=%.9f fraction_last=%.9f fraction_monotone=%d fraction_in_unit=%d\n"
           "checkpoints=%d checkpoints_with_file=%d checkpoint_p_max=%llu\n"
           "sections=%d rename_depth=%d finish_depth=%d setpriority_calls=%d\n"
           "finish status=%d finish_nice=%d finish_policy=%d\n",
           record.fraction_calls, record.first_fraction, record.last_fraction,
           record.fraction_monotone ? 1 : 0, record.fraction_in_unit ? 1 : 0, record.checkpoints,
           record.checkpoints_with_file, record.checkpoint_p_max, record.sections, record.rename_depth,
           record.section_depth, record.setpriority_calls, status, getpriority(PRIO_PROCESS, 0),
           sched_getscheduler(0));
  log_line(line);
  return real_call<int (*)(int)>("boinc_finish")(status);
}
