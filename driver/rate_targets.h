// The factor rate of a run and its stop targets: samples of (clock, factor
// count) over a window of M minutes (--rate-minutes), the seconds per factor
// and factors per second over that window, the status line's tail and the
// end-of-run line. A target (--spf-target, --fps-target) is tested only once
// the run has lasted the whole window, and a crossing stops the run as a
// stop signal does, but the run ends with status 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

struct rate_sample {
  uint64_t us;    // rate clock, microseconds
  uint64_t count; // factor lines reported by then
};

// Samples, oldest first: the newest one at or before now - window_us stays,
// so the recent span always covers at least the window once the run is that
// long. A sample closer than window_us / 128 to the previous one is not kept.
struct rate_window {
  uint64_t window_us = 0;
  rate_sample start{};
  std::deque<rate_sample> samples;
};

struct rate_span {
  uint64_t factors = 0;
  double seconds = 0;
  // Seconds per factor (infinite without a factor) and factors per second.
  double spf() const;
  double fps() const;
};

void rate_window_start(rate_window* w, uint64_t window_us, rate_sample start);
void rate_window_add(rate_window* w, rate_sample s);
// From the window's oldest kept sample (or the start) to now.
rate_span rate_window_recent(const rate_window& w, rate_sample now);
rate_span rate_window_overall(const rate_window& w, rate_sample now);
// True when the span crosses a target: spf above spf_target, or fps below
// fps_target (a target of 0 is not set).
bool rate_span_crosses(const rate_span& s, double spf_target, double fps_target);
// "12.34" seconds per factor, or "inf" when the span has no factor.
void format_spf(double spf, char* buf, size_t size);

// The driver's options: keys of the one option table.
inline constexpr int key_spf_target = 320;
inline constexpr int key_fps_target = 321;
inline constexpr int key_rate_minutes = 323;
inline constexpr int key_test_clock = 324; // tests: the rate clock follows p
int apply_rate_option(int key, const char* text);
void print_rate_help();

// The run's rate (main thread). rate_start at the sieve's start, rate_poll on
// every pass of the wait loop with the position (true: a target crossed, the
// run is to stop), rate_status_tail for the status line ("" without a
// target), print_rate_line and print_target_stop at the end.
void rate_start(uint64_t p);
bool rate_poll(uint64_t p);
void rate_status_tail(char* buf, size_t size);
void print_rate_line(uint64_t p_end);
void print_target_stop(uint64_t p_end);
