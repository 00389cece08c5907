// The option table, the option handler and the command line of the driver.
// One table serves getopt_long and the configuration file; apply_option
// stores the driver's own keys in g_config and hands every other key to the
// search layer. A failed conversion changes nothing, and every failure ends
// the process through program_exit with status 1 (0 after the help).
#include "driver/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/number_parse.h"
#include "driver/rate_targets.h"
#include "driver/run_state.h"
#include "base/util.h"
#include "search/search_hooks.h"

const struct option option_table[] = {
    {"pmin", required_argument, nullptr, 'p'},
    {"pmax", required_argument, nullptr, 'P'},
    {"qmax", required_argument, nullptr, 'Q'},
    {"blocksize", required_argument, nullptr, 'B'},
    {"chunksize", required_argument, nullptr, 'C'},
    {"blocks", required_argument, nullptr, key_blocks},
    {"checkpoint", required_argument, nullptr, 'c'},
    {"report", required_argument, nullptr, 'r'},
#ifndef KORVANE_BOINC
    {"nthreads", required_argument, nullptr, 't'},
#endif
    {"priority", required_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, key_version},
    {"quiet", no_argument, nullptr, 'q'},
    {"cputhreads", required_argument, nullptr, 'T'},
    {"kmin", required_argument, nullptr, 'k'},
    {"kmax", required_argument, nullptr, 'K'},
    {"modulus", required_argument, nullptr, 'M'},
    {"modshift", required_argument, nullptr, 's'},
    {"nmin", required_argument, nullptr, 'n'},
    {"nmax", required_argument, nullptr, 'N'},
    {"input", required_argument, nullptr, 'i'},
    {"factors", required_argument, nullptr, 'f'},
    {"device", required_argument, nullptr, 'd'},
    {"bitsatatime", required_argument, nullptr, 'b'},
    {"mthreads", required_argument, nullptr, 'm'},
    {"riesel", no_argument, nullptr, 'R'},
    {"backend", required_argument, nullptr, search_key_backend},
    {"list-devices", no_argument, nullptr, search_key_list_devices},
    {"spf-target", required_argument, nullptr, key_spf_target},
    {"fps-target", required_argument, nullptr, key_fps_target},
    {"rate-minutes", required_argument, nullptr, key_rate_minutes},
    {"test-clock", required_argument, nullptr, key_test_clock},
    {"output-terms", required_argument, nullptr, search_key_output_terms},
    {"memory", required_argument, nullptr, key_memory},
    {nullptr, 0, nullptr, 0},
};

// The BOINC build has a single worker on the main thread: no -t.
const char* const short_options = boinc_build ? "p:P:Q:B:C:c:r:z:qhT:k:K:n:N:i:f:b:d:m:M:s:R"
                                              : "p:P:Q:B:C:c:r:t:z:qhT:k:K:n:N:i:f:b:d:m:M:s:R";

namespace {

constexpr uint64_t p_limit = uint64_t{1} << 62; // the kernels' Montgomery bound

// Stored priority: nice value + 1, so that 0 means "leave the priority alone".
int apply_priority(const char* text) {
  static const struct {
    const char* word;
    uint32_t stored;
  } words[] = {{"idle", 20}, {"low", 11}, {"normal", 1}, {"none", 0}};
  if (text != nullptr) {
    for (const auto& w : words) {
      if (strcmp(text, w.word) == 0) {
        g_config.priority = w.stored;
        return 0;
      }
    }
  }
  uint32_t nice_value = 0;
  int rc = parse_u32_arg(text, 0, 19, &nice_value);
  if (rc == 0) g_config.priority = nice_value + 1;
  return rc;
}

// The pmin text is kept as typed: it names the checkpoint file, so 1e12 and
// 1000000000000 are different runs. The file's line buffer is reused, hence
// always a copy.
int apply_pmin(const char* text) {
  free(g_config.pmin_text);
  g_config.pmin_text = strdup_or_exit(text);
  return parse_u64_arg(text, 3, p_limit - 1, &g_config.pmin);
}

#ifndef KORVANE_BOINC
int apply_nthreads(const char* text) {
  uint32_t threads = 0;
  int rc = parse_u32_arg(text, 1, max_workers, &threads);
  if (rc == 0) g_config.nthreads = static_cast<int32_t>(threads);
  return rc;
}
#endif

} // namespace

int apply_option(int key, const char* text, const char* source) {
  switch (key) {
  case 'p': return apply_pmin(text);
  case 'P': return parse_u64_arg(text, 4, p_limit, &g_config.pmax);
  case 'Q': return parse_u32_arg(text, 3, 1u << 31, &g_config.qmax);
  case 'B': return parse_u32_arg(text, 1024, 134217728, &g_config.blocksize);
  case 'C': return parse_u32_arg(text, 16, 524288, &g_config.chunksize);
  case key_blocks: return parse_u32_arg(text, 2, 4, &g_config.blocks);
  case 'c': return parse_u32_arg(text, 0, UINT32_MAX, &g_config.checkpoint);
  case 'r': return parse_u32_arg(text, 0, UINT32_MAX, &g_config.report);
  case 'z': return apply_priority(text);
  case 'T': return parse_u32_arg(text, 1, max_cpu_threads, &g_config.cputhreads);
  case key_memory: return parse_u64_arg(text, 1, UINT64_MAX, &g_config.memory_cap);
  case 'h': g_config.help = true; return 0;
  case key_version: g_config.version = true; return 0;
  case 'q': g_config.quiet = true; return 0;
  case '?': return -3;
  case key_spf_target:
  case key_fps_target:
  case key_rate_minutes:
  case key_test_clock: return apply_rate_option(key, text);
#ifndef KORVANE_BOINC
  case 't': return apply_nthreads(text);
#endif
  default: break;
  }
  return search_option(key, text, source);
}

namespace {

// The reject message of one command-line option, by the name the user typed.
[[noreturn]] void reject_argument(const char* program, const char* what, int key, int long_index,
                                  const char* text) {
  const char* shown = text != nullptr ? text : "";
  if (long_index >= 0) {
    fprintf(stderr, "%s%s: %s argument --%s %s\n", message_prefix(), program, what,
            option_table[long_index].name, shown);
  } else {
    fprintf(stderr, "%s%s: %s argument -%c %s\n", message_prefix(), program, what, key, shown);
  }
  program_exit(1);
}

} // namespace

int parse_command_line(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  int applied = 0;
  // optind = 0 makes glibc start afresh from argv[1] and re-read
  // POSIXLY_CORRECT, so that every call parses the whole command line.
  optind = 0;
  for (;;) {
    int long_index = -1;
    int key = getopt_long(argc, argv, short_options, option_table, &long_index);
    if (key == -1) break;
    int rc = apply_option(key, optarg, nullptr);
    if (rc == -1) reject_argument(program, "invalid", key, long_index, optarg);
    if (rc == -2) reject_argument(program, "out of range", key, long_index, optarg);
    // -3: getopt_long has already said what was wrong.
    if (rc != 0) program_exit(1);
    ++applied;
  }
  // getopt_long moves the arguments that are no options to the end; any
  // one of them is a mistake (such as a file name without its -i).
  if (optind < argc) {
    fprintf(stderr, "%s%s: unexpected argument `%s': every value follows its option (such as -i FILE)\n",
            message_prefix(), program, argv[optind]);
    program_exit(1);
  }
  if (g_config.help) {
    print_driver_help();
    search_help();
    fflush(stdout);
    program_exit(0);
  }
  // The version line is the first line every run prints: nothing to add.
  if (g_config.version) {
    fflush(stdout);
    program_exit(0);
  }
  return applied;
}

void print_driver_help() {
  // The built-in defaults, not the current settings.
  const run_config d{};
  printf("-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n");
  printf("-P --pmax=P1       Sieve end: p < P1 <= 2^62 (default P1=P0+10^9)\n");
  printf("-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31\n");
  printf("-B --blocksize=N   Sieve in blocks of N bytes (default N=%d)\n",
         static_cast<int>(d.blocksize));
  printf("-C --chunksize=N   Process blocks in chunks of N bytes (default N=%d)\n",
         static_cast<int>(d.chunksize));
  printf("   --blocks=N      Sieve up to N blocks ahead (default N=%d)\n",
         static_cast<int>(d.blocks));
  printf("-c --checkpoint=N  Checkpoint every N seconds (default N=%d)\n",
         static_cast<int>(d.checkpoint));
  printf("-q --quiet         Don't print factors to screen\n");
  printf("-r --report=N      Report status every N seconds (default N=%d)\n",
         static_cast<int>(d.report));
  if constexpr (!boinc_build) printf("-t --nthreads=N    Start N threads on N GPUs (default N=1)\n");
  printf("-z --priority=N    Set process priority to nice N or {idle,low,normal}\n");
  printf("-T --cputhreads=N  Run CPU work on N threads (default N=all CPUs allowed)\n");
  printf("-h --help          Print this help\n");
  printf("   --version       Print the version line\n");
  print_rate_help();
  printf("   --memory=SIZE   Use at most SIZE bytes, 1G = 10^9, 1g = 2^30 (default:\n"
         "                   ulimit -v, RLIMIT_DATA or the cgroup's memory.max)\n");
}
