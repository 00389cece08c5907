// The small platform layer: clocks, process CPU time, nice values, counting
// semaphores, worker threads with a wait-for-any that has a timeout, and
// sleeps that resume after a signal (the BOINC library sends SIGALRM ten times
// a second, so no wait here may be cut short by EINTR).
#pragma once
#include <cstdint>

// Wall clock in microseconds (system time of day).
uint64_t wall_clock_us();
// Process user + kernel time in microseconds.
uint64_t process_cpu_us();
// Calendar time in whole seconds since the epoch.
int64_t calendar_seconds();
// Sleeps ms milliseconds, resuming after signals until the time has passed.
void sleep_ms(uint32_t ms);

// Scheduling: priority is the stored setting (nice + 1, 0 = unchanged).
// Above 14 idle (nice 19), above 7 below normal (nice 10), else normal (nice 0).
void set_process_priority(uint32_t priority);
void set_thread_priority(uint32_t priority);

// CPU threads of a run. Each pool of CPU threads (the helpers of the sieve
// and confirmation with the workers, the host device's kernels) is sized for
// cpu_thread_budget() CPUs: the CPUs of the process's affinity mask, lowered
// to the cap when one is set. The cap is set at start-up, before any pool
// starts; 0 means no cap.
uint32_t affinity_cpus(); // at least 1
void set_cpu_thread_cap(uint32_t cap);
uint32_t cpu_thread_cap();
uint32_t cpu_thread_budget(); // at least 1

// Counting semaphore, initial count 0, that keeps surplus counts.
struct counting_sem;
counting_sem* sem_create();
void sem_destroy(counting_sem* s);
void sem_release(counting_sem* s, uint32_t count);
void sem_wait(counting_sem* s);

// Worker threads: up to 32, each started with an integer index.
// thread_start returns 0 on success, else an errno value.
int thread_start(int index, int (*body)(int));
// Waits up to timeout_ms for any started thread to have ended; returns the
// lowest index of an ended thread, or -1 on timeout. Excluded threads count
// only once every started thread has ended.
int thread_wait_any(uint32_t timeout_ms);
// Leaves thread index out of thread_wait_any (a worker that had nothing to do).
void thread_exclude_from_wait_any(int index);
// Waits for all started threads to end.
void thread_wait_all();
// Number of threads started so far.
int thread_count();
// Exit status of an ended thread (0 in every normal path); -1 if unknown.
int thread_exit_status(int index);
// Joins and forgets every started thread (after thread_wait_all).
void thread_release_all();
