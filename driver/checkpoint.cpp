// The checkpoint file: line 1 "pmin=..,p=..,count=..,sum=0x..,checksum=0x.."
// with checksum = pmin + p + count + sum mod 2^64, then the search layer's line.
// A new checkpoint is written to "<name>.tmp" in the same directory, flushed
// to disk and renamed over the old one, so the file under the checkpoint name
// is always a complete checkpoint: the previous one or the new one.
#include "driver/checkpoint.h"

#include <unistd.h>

#include <cerrno>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/disk_faults.h"
#include "driver/run_state.h"
#include "base/util.h"
#include "search/search_hooks.h"

void make_checkpoint_name() {
  const char* text = g_config.pmin_text ? g_config.pmin_text : "";
  size_t size = strlen(text) + 12; // "kvcheck" + text + ".txt" + '\0'
  char* name = static_cast<char*>(alloc_or_exit(size));
  snprintf(name, size, "kvcheck%s.txt", text);
  g_config.checkpoint_file = name;
}

// Totals of every prime handed to the search layer since pmin: what the start
// checkpoint carried over plus every worker's published count and sum.
static void checkpoint_totals(uint64_t* count, uint64_t* sum) {
  *count = g_config.base_count;
  *sum = g_config.base_sum;
  for (int i = 0; i < g_config.nthreads && i < max_workers; ++i) {
    *count += g_state.stats[i].count;
    *sum += g_state.stats[i].sum;
  }
}

// Both lines into f, then everything down to the disk; false on any error.
static bool write_checkpoint_lines(FILE* f, uint64_t p) {
  uint64_t count, sum;
  checkpoint_totals(&count, &sum);
  uint64_t checksum = g_config.pmin + p + count + sum;
  fprintf(f, "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
             ",checksum=0x%016" PRIx64 "\n",
          g_config.pmin, p, count, sum, checksum);
  // The search layer flushes its factors file before it writes its line, so
  // no prime counted here has factor lines that could still be lost.
  search_checkpoint_write(f);
  if (fflush(f) != 0 || ferror(f)) return false;
  return fsync(fileno(f)) == 0;
}

void write_checkpoint(uint64_t p) {
  if (checkpoint_held_back()) return;
  const char* name = g_config.checkpoint_file;
  size_t size = strlen(name) + 5;
  char* temp = static_cast<char*>(alloc_or_exit(size));
  snprintf(temp, size, "%s.tmp", name);
  // A checkpoint that cannot be written is skipped (and said once): the
  // previous one stays in place and the run goes on.
  errno = 0;
  bool written = false;
  if (FILE* f = fopen(temp, "w")) {
    written = write_checkpoint_lines(f, p);
    if (fclose(f) != 0) written = false;
    if (written && rename(temp, name) != 0) written = false;
    if (!written) {
      const int err = errno;
      remove(temp);
      errno = err;
    }
  }
  if (written) checkpoint_written(p);
  else checkpoint_write_failed(name, errno != 0 ? errno : EIO);
  free(temp);
}

// Line 1 and the search line of an open checkpoint; true when line 1 parses,
// belongs to this run's pmin, p lies strictly inside (pmin, pmax), its
// checksum holds, and the search layer accepts its line. A checkpoint the
// search layer names as another job's ends the run with status 1, whether
// or not it would be valid for this run. The search layer takes its factor
// count from its line only when line 1 is a valid start (resume true): a
// checkpoint rejected for its checksum must not leave that count set.
static bool read_checkpoint_lines(FILE* f, const char* name, uint64_t* p, uint64_t* count, uint64_t* sum) {
  uint64_t pmin = 0, checksum = 0;
  int fields = fscanf(f,
                      "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
                      ",checksum=0x%" SCNx64 "\n",
                      &pmin, p, count, sum, &checksum);
  if (fields != 5 || pmin != g_config.pmin) return false;
  // A line 1 of this pmin that is no valid start for this run (another pmax,
  // or a bad checksum) is still asked about its job: if it is another job's,
  // this run must not go on and overwrite it.
  const bool usable = g_config.pmin < *p && *p < g_config.pmax && checksum == pmin + *p + *count + *sum;
  const int search = search_checkpoint_read(f, usable);
  if (search < 0) {
    // Another job's checkpoint: it stays as it is, and so does its factors
    // file (opened for appending, nothing written yet).
    fprintf(stderr,
            "%sRefusing the checkpoint %s of another job; it is left as it is. Run this job in another "
            "directory, or remove %s to start this job afresh.\n",
            message_prefix(), name, name);
    program_exit(1);
  }
  return usable && search > 0;
}

uint64_t read_checkpoint() {
  const char* name = g_config.checkpoint_file;
  FILE* f = fopen(name, "r");
  if (!f) {
    name = checkpoint_fallback_name;
    f = fopen(name, "r");
  }
  if (!f) return g_config.pmin;
  uint64_t p = 0, count = 0, sum = 0;
  bool valid = read_checkpoint_lines(f, name, &p, &count, &sum);
  fclose(f);
  if (valid) {
    fprintf(stderr, "%sResuming from checkpoint p=%" PRIu64 " in %s\n", message_prefix(), p,
            name);
    g_config.base_count = count;
    g_config.base_sum = sum;
    return p;
  }
  fprintf(stderr, "%sIgnoring invalid checkpoint in %s\n", message_prefix(), name);
  return g_config.pmin;
}

// With the temporary file a write cut short may have left (the BOINC build
// writes no final checkpoint at the end of a complete range).
void delete_checkpoint() {
  const char* name = g_config.checkpoint_file;
  remove(name);
  size_t size = strlen(name) + 5;
  char* temp = static_cast<char*>(alloc_or_exit(size));
  snprintf(temp, size, "%s.tmp", name);
  remove(temp);
  free(temp);
}
