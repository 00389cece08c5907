// Progress report and timing: the status line
// "p=%llu, %.*f%s p/sec, %.2f CPU cores, %.1f%% done. %s  " and the three
// timing lines. Speeds are speeds of the position p, not counts of primes.
#pragma once
#include <cstdint>
#include <cstdio>

// Prints one status line for position p at wall time now and CPU time cpu
// (microseconds); the caller updates the last_report_* fields afterwards.
void print_status(uint64_t now, uint64_t cpu, uint64_t p);
// Formats the rate part ("2.346M") of a status line into buf; rate is in
// numbers per microsecond.
void format_rate(double rate, char* buf, size_t size);
// Prints the three timing lines on standard error for the end position p_end,
// taking fresh clock readings.
void print_timing_lines(uint64_t p_end);
