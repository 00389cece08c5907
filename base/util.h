// Utilities that every room uses: messages, the one way out of the process,
// allocation that ends the process on failure, and file names as the build
// resolves them. Every fatal error prints its message and ends through
// program_exit; nothing is unwound.
//
// The seam of the BOINC build: program_exit, program_temporary_exit,
// resolve_file_name, open_for_reading, the critical sections and
// client_opencl_device are defined here (base/util.cpp) in the standalone
// build and by boinc/ in the BOINC build (boinc_finish, boinc_temporary_exit,
// the client's logical names, critical sections and OpenCL device). This
// room never includes boinc/.
#pragma once
#include <cstddef>
#include <cstdio>

#ifdef KORVANE_BOINC
inline constexpr bool boinc_build = true;
#else
inline constexpr bool boinc_build = false;
#endif

// Status of every allocation failure: 1 standalone, -198 in the BOINC build.
inline constexpr int alloc_fail_status = boinc_build ? -198 : 1;

// Writes text unchanged to standard error.
void error_print(const char* text);
// The prefix many messages carry (their leading "%s"): empty in both builds.
const char* message_prefix();
// Ends the process with status (BOINC build: boinc_finish). Never returns.
[[noreturn]] void program_exit(int status);
// Ends the process as a temporary failure, to be retried later: in the BOINC
// build through the client's temporary exit with the reason; standalone the
// reason is printed and the status is 1.
[[noreturn]] void program_temporary_exit(const char* reason);
// Memory of size bytes, or "Out of memory: ..." (base/memory_limits.h) and
// program_exit(alloc_fail_status).
void* alloc_or_exit(size_t size);
// A new copy of text (nullptr for nullptr); failure as for alloc_or_exit.
char* strdup_or_exit(const char* text);
// The out-of-memory end naming what failed: for realloc and friends.
[[noreturn]] void alloc_failed(const char* what);
// Opens a file the program reads (configuration, input sieve file): fopen in
// the standalone build, the BOINC client's name resolution in the BOINC build.
FILE* open_for_reading(const char* logical_name);
// The OpenCL GPU the BOINC client gave this task (init_data.xml's gpu_type
// and gpu_opencl_dev_index, found by boinc_get_opencl_ids; the OpenCL
// library must be loaded with its symbols global): 1 with its platform and
// device, 0 when the client gave no GPU (always, standalone), or a negative
// error when the client's GPU cannot be found; then why says what.
int client_opencl_device(void** platform, void** device, char* why, size_t why_size);
// The physical name of a logical one into buf (size bytes); 0 on success.
// Standalone the name is its own physical name (-1 when it does not fit).
int resolve_file_name(const char* logical_name, char* buf, size_t size);
// A stretch the BOINC client must not cut short: it neither quits nor
// suspends the program between a begin and its end (the client's own
// critical sections; they nest). Each end that leaves the outermost section
// is also the point where a quit, an abort or a suspension the client asked
// for meanwhile takes effect. Standalone both do nothing.
void critical_section_begin();
void critical_section_end();
