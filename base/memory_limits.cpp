// The run's memory limit and the out-of-memory end of the process. The limit
// is read once at start-up, before any thread starts, and read-only after.
// Every failed allocation ends in out_of_memory: operator new's handler (so
// std::vector, std::thread's state and libprimesieve's engine, which throw
// std::bad_alloc, stop before they throw), the terminate handler (a
// std::bad_alloc thrown by the library itself, on any thread), and
// alloc_or_exit. The process ends through program_exit, so the factors file
// is flushed and the last checkpoint, written whole by rename, stays valid.
#include "base/memory_limits.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/platform.h"
#include "base/util.h"

namespace {

// malloc's arenas beyond the main one each reserve 64 MiB of address space
// (glibc's HEAP_MAX_SIZE on 64-bit), and glibc makes up to 8 per CPU. Under
// a limit two serve: the threads that allocate in their loops (confirmation
// walks, the lanes' lists) allocate little, and an arena that cannot be made
// only makes threads share one. Without a limit eight keep contention away.
constexpr int limited_arenas = 2;
constexpr int unlimited_arenas = 8;
constexpr uint64_t arena_bytes = uint64_t{64} << 20;

// The threads' stacks: no thread of the program keeps more than a few KiB of
// locals (the largest are the small-prime table's 3 KiB bitmap and the
// self-test's batch of 128 entries); 1 MiB leaves ample room for the C
// library and libprimesieve. Sanitizers keep the system's default: their
// frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t stack_bytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uint64_t stack_bytes = 0;
#else
constexpr uint64_t stack_bytes = uint64_t{1} << 20;
#endif
#else
constexpr uint64_t stack_bytes = uint64_t{1} << 20;
#endif
constexpr uint64_t default_stack_bytes = uint64_t{8} << 20;

// Room for the run's small allocations after the budgets are set: stdio, the
// batches and flag buffers of the workers, the helper pools' queues.
constexpr uint64_t small_allocations_bytes = uint64_t{32} << 20;

uint64_t allowed = UINT64_MAX;
const char* allowed_source = "none";
int arenas = unlimited_arenas;
uint64_t test_fail_p = 0;

thread_local const char* current_scope = nullptr;

void lower_to(uint64_t bytes, const char* source) {
  if (bytes != 0 && bytes < allowed) {
    allowed = bytes;
    allowed_source = source;
  }
}

void read_rlimit(int resource, const char* source) {
  struct rlimit r{};
  if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) lower_to(r.rlim_cur, source);
}

// The memory limit of this process's cgroup: memory.max under cgroup v2
// ("max": none), memory.limit_in_bytes of the memory controller under v1
// (where "none" reads as a number near 2^63). Only the process's own group
// is read; a parent's tighter limit is not seen.
void read_cgroup_limit() {
  FILE* f = fopen("/proc/self/cgroup", "r");
  if (!f) return;
  char line[512];
  char v2[600] = "", v1[600] = "";
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    char* first = strchr(line, ':');
    char* second = first ? strchr(first + 1, ':') : nullptr;
    if (!second) continue;
    *second = '\0';
    const char* controllers = first + 1;
    const char* path = second + 1;
    if (strcmp(line, "0") == 0 && controllers[0] == '\0')
      snprintf(v2, sizeof v2, "/sys/fs/cgroup%s/memory.max", path);
    else if (strstr(controllers, "memory"))
      snprintf(v1, sizeof v1, "/sys/fs/cgroup/memory%s/memory.limit_in_bytes", path);
  }
  fclose(f);
  const char* const names[] = {v2, v1};
  for (const char* name : names) {
    if (!name[0]) continue;
    FILE* m = fopen(name, "r");
    if (!m) continue;
    unsigned long long bytes = 0;
    if (fscanf(m, "%llu", &bytes) == 1 && bytes < (1ull << 62)) lower_to(bytes, "the cgroup's memory limit");
    fclose(m);
  }
}

void on_new_failure() { out_of_memory("operator new", 0); }

// Uncaught exceptions: a std::bad_alloc is the out-of-memory end; any other
// names itself. Either way status 1, never abort()'s signal.
void on_terminate() {
  const char* what = "an exception";
  bool memory = false;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc& b) {
      memory = true;
      what = b.what();
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  }
  if (memory) out_of_memory(what, 0);
  fprintf(stderr, "%sFatal error: %s\n", message_prefix(), what);
  program_exit(1);
}

} // namespace

void memory_limits_init(uint64_t cap) {
  lower_to(cap, boinc_build ? "the work unit's memory bound" : "--memory");
  read_rlimit(RLIMIT_AS, "RLIMIT_AS");
  read_rlimit(RLIMIT_DATA, "RLIMIT_DATA");
  read_cgroup_limit();
  std::set_new_handler(on_new_failure);
  std::set_terminate(on_terminate);
  arenas = allowed == UINT64_MAX ? unlimited_arenas : limited_arenas;
  mallopt(M_ARENA_MAX, arenas);
  if (stack_bytes != 0) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_setstacksize(&attr, stack_bytes);
      pthread_setattr_default_np(&attr);
      pthread_attr_destroy(&attr);
    }
  }
  if (const char* text = getenv("KV_TEST_ALLOC_FAIL")) test_fail_p = strtoull(text, nullptr, 0);
}

uint64_t memory_allowed() { return allowed; }

const char* memory_limit_source() { return allowed_source; }

uint64_t memory_in_use() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  int got = fscanf(f, "%llu", &pages);
  fclose(f);
  return got == 1 ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t thread_stack_bytes() { return stack_bytes != 0 ? stack_bytes : default_stack_bytes; }

uint64_t memory_reserve() {
  // The pools' threads: the host device's, the helpers (or lanes) and the
  // workers, about two per CPU of the budget, and the BOINC library's.
  const uint64_t threads = 3 * uint64_t{cpu_thread_budget()} + 8;
  return threads * (thread_stack_bytes() + 4096) + uint64_t(arenas - 1) * arena_bytes + small_allocations_bytes;
}

uint64_t memory_available() {
  if (allowed == UINT64_MAX) return UINT64_MAX;
  const uint64_t held = memory_in_use() + memory_reserve();
  return held < allowed ? allowed - held : 0;
}

void format_bytes(uint64_t bytes, char* buf, unsigned size) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) snprintf(buf, size, "%.1f GB", b / 1e9);
  else if (b >= 1e6) snprintf(buf, size, "%.1f MB", b / 1e6);
  else snprintf(buf, size, "%" PRIu64 " bytes", bytes);
}

void memory_not_enough(uint64_t more) {
  const uint64_t needed = memory_in_use() + memory_reserve() + more;
  fprintf(stderr, "%sNot enough memory: %" PRIu64 " bytes needed, %" PRIu64 " allowed\n", message_prefix(), needed,
          allowed);
  program_exit(alloc_fail_status);
}

memory_scope::memory_scope(const char* what) : previous(current_scope) { current_scope = what; }
memory_scope::~memory_scope() { current_scope = previous; }

void out_of_memory(const char* what, uint64_t bytes) {
  // No allocation here: stderr is unbuffered and the texts are fixed.
  char size[48] = "";
  if (bytes != 0) snprintf(size, sizeof size, " of %" PRIu64 " bytes", bytes);
  const char* scope = current_scope;
  fprintf(stderr, "%sOut of memory: an allocation%s by %s failed%s%s; the last checkpoint stays valid\n",
          message_prefix(), size, what, scope ? " in " : "", scope ? scope : "");
  program_exit(alloc_fail_status);
}

uint64_t test_alloc_fail_p() { return test_fail_p; }
