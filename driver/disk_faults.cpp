// Checkpoints under disk failures: each failure kind is said once (a run with
// a full disk would otherwise repeat it every period), and once a factor is
// unsaved no further checkpoint is written, so the last one stays at or
// before that factor's prime. The lines start with a line feed: they may
// follow a status line or "Waiting for threads to exit".
#include "driver/disk_faults.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/run_config.h"
#include "base/unsaved_factors.h"
#include "base/util.h"

namespace {
std::atomic<bool> held_back_said{false};
std::atomic<bool> failure_said{false};
std::atomic<uint64_t> last_written{0};
} // namespace

bool checkpoint_held_back() {
  const uint32_t unsaved = g_unsaved_factors.load();
  if (unsaved == 0) return false;
  if (!held_back_said.exchange(true))
    fprintf(stderr,
            "\n%sCheckpoints stay at p=%" PRIu64 ": a factor could not be written, and a later checkpoint would "
            "skip it when the run is resumed\n",
            message_prefix(), checkpoint_resume_point());
  return true;
}

void checkpoint_write_failed(const char* name, int err) {
  if (failure_said.exchange(true)) return;
  fprintf(stderr, "\n%sCannot write the checkpoint %s: %s (the previous checkpoint stays valid; the run goes on)\n",
          message_prefix(), name, strerror(err));
}

void checkpoint_written(uint64_t p) { last_written.store(p); }

uint64_t checkpoint_resume_point() {
  const uint64_t p = last_written.load();
  return p != 0 ? p : g_config.p_start;
}
