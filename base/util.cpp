// Shared utilities: messages, allocation that ends the process, and the
// standalone build's side of the seam (program_exit, the temporary exit,
// file names); the BOINC build's side is in boinc/.
#include "base/util.h"

#include "base/memory_limits.h"

#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

void error_print(const char* text) { fprintf(stderr, "%s", text); }

const char* message_prefix() { return ""; }

#ifndef KORVANE_BOINC
// A fatal error on a worker thread must not run exit(): its static
// destructors would run under the main thread, which still waits on the
// driver's condition variables, and can hang there. Everything that matters
// goes through stdio (the factors file, the messages), so such a thread
// flushes every stream and ends the process at once. On the main thread
// exit() runs as usual.
void program_exit(int status) {
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) exit(status);
  fflush(nullptr);
  _exit(status);
}

void program_temporary_exit(const char* reason) {
  fprintf(stderr, "%s%s\n", message_prefix(), reason);
  program_exit(1);
}

FILE* open_for_reading(const char* logical_name) { return fopen(logical_name, "r"); }

int client_opencl_device(void**, void**, char*, size_t) { return 0; }

int resolve_file_name(const char* logical_name, char* buf, size_t size) {
  if (!logical_name || !buf || size == 0) return -1;
  const size_t n = strlen(logical_name) + 1;
  if (n > size) return -1;
  memcpy(buf, logical_name, n);
  return 0;
}

// No client to hold off.
void critical_section_begin() {}
void critical_section_end() {}
#endif

void alloc_failed(const char* what) { out_of_memory(what, 0); }

void* alloc_or_exit(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) out_of_memory("malloc", size);
  return p;
}

char* strdup_or_exit(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_exit(n));
  memcpy(copy, text, n);
  return copy;
}
