// The BOINC build's binding to the BOINC client API library: initialisation
// (with the CPUs and the GPU the client gives the task), logical-to-physical
// file names, fraction done, client-timed checkpoints, critical sections and
// the one way out of the process (boinc_finish, so the client sees the status).
// Fraction done = (p - pmin) / (pmax - pmin), computed in double precision.
// This is the only source file that includes BOINC headers.
#include "boinc/boinc_glue.h"

#include <boinc/boinc_api.h>
#include <boinc/diagnostics.h>
#include <boinc/filesys.h>

#include <cmath>
#include <cstdlib>

#include "base/platform.h"
#include "base/run_config.h"
#include "base/util.h"

namespace {

// Call stacks on crashes, leak check, standard error into the library's
// error file (stderr.txt, appended), trace output to standard error.
constexpr int diagnostics_flags = BOINC_DIAG_DUMPCALLSTACKENABLED | BOINC_DIAG_MEMORYLEAKCHECKENABLED |
                                  BOINC_DIAG_REDIRECTSTDERR | BOINC_DIAG_TRACETOSTDERR;
static_assert(diagnostics_flags == 0x225);

// The library's resolution buffer: the physical names it writes fit in 512 bytes.
constexpr int resolve_buffer_size = 512;

// Priority settings of nice 13 and above ("idle") clear the library's
// normal_thread_priority option. On Linux that option changes nothing (the
// library lowers no thread there; it matters on Windows only): the process
// runs at the priority the client started it with, which this build never
// changes.
constexpr uint32_t idle_priority_setting = 14;

// Set once boinc_init_options has succeeded.
bool library_initialised = false;

// Depth of the program's own critical sections, and whether the library's
// checkpoint section is open (boinc_time_to_checkpoint said yes and
// boinc_checkpoint_completed has not followed): the library's counter holds
// both, and only with both closed does it act on the client's requests.
int section_depth = 0;
bool checkpoint_section_open = false;

// The client's GPU for this task: a GPU app version has a GPU type, and the
// client names the device in gpu_device_num (-1 when it names none). The
// client passes --device only to programs of API versions below 7.5.
void take_client_gpu() {
  APP_INIT_DATA data;
  if (boinc_get_init_data(data) != 0) return;
  g_config.gpu_assigned = data.gpu_type[0] != '\0' || data.gpu_device_num >= 0;
  g_config.assigned_gpu = data.gpu_device_num >= 0 ? data.gpu_device_num : -1;
}

// The client's CPU count for this task (init_data.xml ncpus, fractional for
// GPU tasks) caps the CPU threads, as -T would; the lower of the two holds.
// Fractions round to the nearest count, at least one CPU.
void take_client_cpus() {
  APP_INIT_DATA data;
  if (boinc_get_init_data(data) != 0 || !(data.ncpus > 0)) return;
  const double rounded = std::floor(data.ncpus + 0.5);
  const uint32_t cpus = rounded < 1 ? 1 : rounded > max_cpu_threads ? max_cpu_threads : static_cast<uint32_t>(rounded);
  if (g_config.cputhreads == 0 || cpus < g_config.cputhreads) g_config.cputhreads = cpus;
}

// The work unit's memory bound (init_data.xml rsc_memory_bound, bytes) caps
// the run's memory as --memory would; the lower of the two holds.
void take_client_memory() {
  APP_INIT_DATA data;
  if (boinc_get_init_data(data) != 0 || !(data.rsc_memory_bound >= 1)) return;
  const double bound = data.rsc_memory_bound;
  const uint64_t bytes = bound >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bound);
  if (g_config.memory_cap == 0 || bytes < g_config.memory_cap) g_config.memory_cap = bytes;
}

} // namespace

int init_boinc() {
  if (!diagnostics_is_initialized()) {
    int r = boinc_init_diagnostics(diagnostics_flags);
    if (r != 0) return r;
  }
  BOINC_OPTIONS options;
  boinc_options_defaults(options);
  options.normal_thread_priority = g_config.priority < idle_priority_setting ? 1 : 0;
  // multi_thread stays at the default 0: the program's work runs on one thread.
  int r = boinc_init_options(&options);
  if (r != 0) return r;
  library_initialised = true;
  take_client_cpus();
  take_client_memory();
  take_client_gpu();
  return 0;
}

int resolve_file_name(const char* logical_name, char* buf, size_t size) {
  if (!logical_name || !buf || size == 0) return -1;
  int len = size > static_cast<size_t>(resolve_buffer_size) ? resolve_buffer_size : static_cast<int>(size);
  return boinc_resolve_filename(logical_name, buf, len);
}

FILE* open_for_reading(const char* logical_name) {
  char physical[resolve_buffer_size];
  if (resolve_file_name(logical_name, physical, sizeof physical) != 0) return nullptr;
  return boinc_fopen(physical, "r");
}

void report_fraction_done(uint64_t p) {
  // The position is the next chunk's odd base, so it may pass an even pmax by
  // one; the client is given a fraction within [0, 1].
  uint64_t pmin = g_config.pmin, pmax = g_config.pmax;
  double done = 1.0;
  if (p <= pmin) {
    done = 0.0;
  } else if (p < pmax) {
    done = static_cast<double>(p - pmin) / static_cast<double>(pmax - pmin);
  }
  boinc_fraction_done(done);
}

bool boinc_checkpoint_due() {
  // A yes opens the library's critical section.
  checkpoint_section_open = boinc_time_to_checkpoint() != 0;
  return checkpoint_section_open;
}

void boinc_checkpoint_done() {
  boinc_checkpoint_completed();
  checkpoint_section_open = false;
}

void critical_section_begin() {
  ++section_depth;
  boinc_begin_critical_section();
}

// The library acts on a quit, an abort or a suspension from its timer, ten
// times a second, and only outside every critical section; the program's
// next section begins microseconds after this end, so a request that came
// during the last one would wait on luck. Outside every section it is given
// its tick here: a quit or abort ends the process from the library's timer,
// a suspension holds this thread in the library's signal handler until the
// client resumes the task. The wait is bounded, should a request never be
// acted on.
constexpr int request_wait_steps = 50;
constexpr uint32_t request_wait_step_ms = 20;

void critical_section_end() {
  boinc_end_critical_section();
  if (--section_depth > 0 || checkpoint_section_open) return;
  if (section_depth < 0) section_depth = 0;
  for (int i = 0; i < request_wait_steps; ++i) {
    if (!boinc_status.quit_request && !boinc_status.abort_request && !boinc_status.suspended) return;
    sleep_ms(request_wait_step_ms);
  }
}

// How long the client waits before it starts the work unit again after a
// temporary exit: long enough for a driver update or a busy GPU to change,
// short enough not to lose the host for long.
constexpr int temporary_exit_delay_s = 300;

void program_temporary_exit(const char* reason) {
  fprintf(stderr, "%s%s; trying again in %d s\n", message_prefix(), reason, temporary_exit_delay_s);
  if (!library_initialised) init_boinc();
  boinc_temporary_exit(temporary_exit_delay_s, reason);
  // It ends the process itself, as boinc_finish does.
  exit(0);
}

void program_exit(int status) {
  // boinc_finish writes the client's "finished" file only once the library
  // is initialised. A zero status from before that point (the help) would
  // otherwise look to the client like a premature exit, and it would start
  // the work unit again; non-zero statuses reach the client either way.
  if (status == 0 && !library_initialised) init_boinc();
  boinc_finish(status);
  // boinc_finish ends the process itself; this only keeps the promise of
  // [[noreturn]] should a library version ever come back from it.
  exit(status);
}
