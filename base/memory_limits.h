// The run's memory: the limit it must live within and the end of the process
// when memory runs out. The limit is the least of RLIMIT_AS, RLIMIT_DATA, the
// cgroup's memory.max and the run's own cap (--memory, the BOINC client's
// memory bound); budgets are sized against it. An allocation that fails
// anywhere, on any thread (the program's own, operator new, a std::bad_alloc
// of the C++ library or of libprimesieve) ends the process with a message
// naming what could not be allocated and alloc_fail_status, never an abort.
#pragma once
#include <cstdint>

// Reads the system's limits once, with cap (0: none) as the run's own, and
// installs the out-of-memory handlers (operator new's handler and the
// terminate handler), bounded malloc arenas and the default stack size of the
// threads made from then on. Call before any thread starts.
void memory_limits_init(uint64_t cap);

// Bytes the run may use in all (address space where RLIMIT_AS sets the
// limit); UINT64_MAX when nothing limits it.
uint64_t memory_allowed();
// Which limit memory_allowed comes from: "--memory", "RLIMIT_AS", ...
const char* memory_limit_source();
// Bytes of address space the process holds now (from /proc/self/statm; 0
// where it cannot be read).
uint64_t memory_in_use();
// Bytes still to be had for new budgets: memory_allowed less what is in use
// and less memory_reserve (the threads' stacks, the second malloc arena and
// room for the small allocations of the run); UINT64_MAX without a limit, 0 when none
// is left.
uint64_t memory_available();
// What memory_available holds back for the rest of the run.
uint64_t memory_reserve();

// Stack bytes of each thread made after memory_limits_init: what the
// program's threads need with room to spare, instead of the system's default
// (8 MiB on Linux, all of it address space).
uint64_t thread_stack_bytes();

// "1.0 GB": bytes as a short decimal figure for messages.
void format_bytes(uint64_t bytes, char* buf, unsigned size);

// Ends the run at set-up when a layout needing more bytes beyond what is in
// use and the reserve cannot fit: "Not enough memory: N bytes needed, M
// allowed" (N counts all three), status alloc_fail_status.
[[noreturn]] void memory_not_enough(uint64_t more);

// What the calling thread is allocating for, named in the out-of-memory
// message ("the prime sieve lanes"); a scope sets it and puts the previous
// one back.
struct memory_scope {
  explicit memory_scope(const char* what);
  ~memory_scope();
  memory_scope(const memory_scope&) = delete;
  memory_scope& operator=(const memory_scope&) = delete;
  const char* previous;
};

// Ends the process: "Out of memory: ..." naming what (and the scope of the
// thread), then program_exit(alloc_fail_status).
[[noreturn]] void out_of_memory(const char* what, uint64_t bytes);

// Test hook: KV_TEST_ALLOC_FAIL=P in the environment makes the search layer's
// first batch at or above p = P fail as an allocation would (a
// std::bad_alloc thrown on the worker's thread). 0 when not set.
uint64_t test_alloc_fail_p();
