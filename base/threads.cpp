// The once-per-pool refusal line of start_threads: pools are named by a few
// fixed texts, so a short table of the names that have reported is enough.
#include "base/threads.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/util.h"

void report_refused_threads(const char* what, uint32_t started, uint32_t wanted, const char* reason) {
  // Never destroyed: a detached thread may report while the process exits.
  static std::mutex* lock = new std::mutex;
  static const char* reported[8];
  static uint32_t reported_count = 0;
  std::lock_guard<std::mutex> g(*lock);
  for (uint32_t i = 0; i < reported_count; ++i)
    if (strcmp(reported[i], what) == 0) return;
  if (reported_count < sizeof reported / sizeof reported[0]) reported[reported_count++] = what;
  fprintf(stderr, "%sOnly %u of %u %s could be started: %s\n", message_prefix(), started, wanted, what, reason);
}
