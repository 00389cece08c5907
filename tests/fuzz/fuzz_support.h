// Support shared by the fuzz targets. It replaces base/util.cpp (which the
// fuzz build does not link): program_exit throws fz::exited instead of ending
// the process, so that one process can run millions of inputs; the files the
// project opens for reading come from the current input (fmemopen); and what
// the code under test allocates or opens while a run is tracked can be given
// back when the run ends through program_exit (the project frees nothing on
// that path, by design).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fz {

// Thrown by program_exit.
struct exited {
  int status;
};

// The bytes that open_for_reading serves for every name (an empty input
// opens /dev/null). The buffer must outlive the stream.
void set_read_source(const void* data, size_t size);

// Between begin_tracking and end_tracking, every block from alloc_or_exit or
// strdup_or_exit and every stream from open_for_reading is recorded; a block
// freed meanwhile (by the code under test) is dropped from the record.
void begin_tracking();
// Stops recording. release_files true: also closes every recorded stream
// (the run ended before the code under test closed them).
void end_tracking(bool release_files);
// Frees every recorded block that is still live and forgets the record.
void release_blocks();
// Recording paused (the harness allocates for itself, e.g. candidate rows).
struct pause_tracking {
  pause_tracking();
  ~pause_tracking();
  bool was;
};

// Standard output and standard error captured into strings while in scope
// (the stdout and stderr variables point to memory streams meanwhile).
struct capture {
  capture();
  ~capture();
  void finish(); // stops capturing; out and err are then complete
  std::string out, err;

private:
  FILE *saved_out, *saved_err, *out_stream, *err_stream;
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  bool done = false;
};

// A private working directory, entered once: $KV_FUZZ_WORKDIR if set, else a
// new one under /dev/shm (or $TMPDIR, or /tmp). After it is entered,
// relative paths given to libFuzzer no longer work.
const std::string& work_dir();

// Ends the fuzz run with a finding: prints what differs and aborts.
[[noreturn]] void fail(const char* what, const std::string& detail);

} // namespace fz

#define FZ_CHECK(cond, detail)                                                                    \
  do {                                                                                            \
    if (!(cond)) ::fz::fail(#cond, (detail));                                                     \
  } while (0)
