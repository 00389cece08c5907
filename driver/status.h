// Progress report and timing: the status line
// "p=%llu, %.*f%s p/sec, %.2f CPU cores, %.1f%% done. %s  " and the three
// timing lines. Speeds are speeds of the position p, not counts of primes.
#pragma once
#include <cstdint>
#include <cstdio>

// Prints one status line for position p at wall time now and CPU time cpu
// (microseconds); the caller updates the last_report_* fields afterwards.
// tail (the factor rate, when a stop target is set) ends the line's text.
void print_status(uint64_t now, uint64_t cpu, uint64_t p, const char* tail = "");
// Formats the rate part ("2.346M") of a status line into buf; rate is in
// numbers per microsecond. A rate that is not a number gives "nan", an
// infinite one "inf".
void format_rate(double rate, char* buf, size_t size);
// Standard output is line buffered even when it is not a terminal, so that
// each status line and factor line reaches a log file or pipe as it is
// printed (a terminal is line buffered already). Must come before the first
// output on stdout.
void line_buffer_stdout();
// Prints the three timing lines on standard error for the end position p_end,
// taking fresh clock readings.
void print_timing_lines(uint64_t p_end);
