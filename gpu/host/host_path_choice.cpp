// The host backend's choice of code path (host_path_choice.h): KV_HOST_PATH,
// read once at the first launch, else the fastest path this CPU has; a test
// hook overrides both.
#include "gpu/host/host_path_choice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// KV_HOST_PATH, read once; an unknown name, or a path this CPU lacks, is
// reported on standard error and the default is used.
host_path default_path() {
  for (host_path p : {host_path_ifma, host_path_avx512, host_path_avx2, host_path_bmi2})
    if (host_path_available(p)) return p;
  return host_path_scalar;
}

host_path environment_path() {
  const char* v = std::getenv("KV_HOST_PATH");
  const host_path fallback = default_path();
  if (!v || !*v) return fallback;
  for (int p = 0; p < host_path_count; ++p) {
    if (std::strcmp(v, host_path_name(static_cast<host_path>(p))) != 0) continue;
    if (host_path_available(static_cast<host_path>(p))) return static_cast<host_path>(p);
    break;
  }
  fprintf(stderr, "KV_HOST_PATH=%s: not a path this CPU can run; using %s\n", v, host_path_name(fallback));
  return fallback;
}

std::atomic<int> test_path{-1};


} // namespace

host_path host_active_path() {
  static const host_path chosen = environment_path();
  const int forced = test_path.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<host_path>(forced) : chosen;
}

bool host_test_set_path(host_path p) {
  if (p < 0 || p >= host_path_count || !host_path_available(p)) return false;
  test_path.store(p, std::memory_order_relaxed);
  return true;
}

void host_test_clear_path() { test_path.store(-1, std::memory_order_relaxed); }
