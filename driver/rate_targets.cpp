// The factor rate and the stop targets. The factor count comes from the
// search layer's hook; the clock is the wall clock, or in tests a clock that
// follows the position (--test-clock: microseconds per million numbers of p
// moved), so that a test reaches M minutes at a known p instead of waiting.
#include "driver/rate_targets.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/number_parse.h"
#include "base/platform.h"
#include "base/util.h"
#include "driver/run_state.h"
#include "search/search_hooks.h"

// Turns timed samples of the factor count into spans, spans into rates, and rates into a decision
// to stop. rate_start sets the window's first sample. Each rate_poll then adds one and, once a
// full window has passed, compares the recent span with the targets, keeping the span that crossed
// for print_target_stop. The options must be applied before rate_start, which copies the window
// length. The state is plain file-level data without a lock, so these calls belong on one thread.
double rate_span::spf() const {
  return factors == 0 ? INFINITY : seconds / static_cast<double>(factors);
}

// With zero seconds the quotient is not formed: 0/0 would be NaN, for which the comparison with a
// target is false.
double rate_span::fps() const {
  return seconds > 0 ? static_cast<double>(factors) / seconds : (factors ? INFINITY : 0);
}

void rate_window_start(rate_window* w, uint64_t window_us, rate_sample start) {
  w->window_us = window_us;
  w->start = start;
  w->samples.clear();
  w->samples.push_back(start);
}

// With M=10 samples are kept at least 600 s / 128, about 4.69 s, apart, so the queue stays near
// 130 entries however often it is called. A sample too close to be kept still moves the window: at
// 700 s the cut is at 100 s, so of samples at 95, 99.8 and 104.6 s the first is dropped and 99.8 s
// becomes the front.
void rate_window_add(rate_window* w, rate_sample s) {
  std::deque<rate_sample>& q = w->samples;
  if (!q.empty() && s.us < q.back().us) return; // the clock never runs back
  if (q.empty() || s.us - q.back().us >= w->window_us / 128) q.push_back(s);
  // Keep the newest sample at or before the window's start.
  const uint64_t from = s.us > w->window_us ? s.us - w->window_us : 0;
  while (q.size() >= 2 && q[1].us <= from) q.pop_front();
}

// Both differences are unsigned, so a reversed pair is clamped to 0 instead of wrapping to a huge
// value.
static rate_span span_between(rate_sample a, rate_sample b) {
  rate_span s;
  s.factors = b.count >= a.count ? b.count - a.count : 0;
  s.seconds = b.us >= a.us ? static_cast<double>(b.us - a.us) / 1e6 : 0;
  return s;
}

// The span ends at the caller's sample, which may have been too close to the previous one to enter
// the queue.
rate_span rate_window_recent(const rate_window& w, rate_sample now) {
  return span_between(w.samples.empty() ? w.start : w.samples.front(), now);
}

rate_span rate_window_overall(const rate_window& w, rate_sample now) { return span_between(w.start, now); }

// Both comparisons are strict: 20 factors in 600 s give 30 seconds per factor, which does not
// cross a target of 30. A span without factors has an infinite spf and crosses every spf target
// set.
bool rate_span_crosses(const rate_span& s, double spf_target, double fps_target) {
  if (spf_target > 0 && s.spf() > spf_target) return true;
  if (fps_target > 0 && s.fps() < fps_target) return true;
  return false;
}

void format_spf(double spf, char* buf, size_t size) {
  if (std::isinf(spf))
    snprintf(buf, size, "inf");
  else
    snprintf(buf, size, "%.2f", spf);
}

namespace {

double spf_target = 0;
double fps_target = 0;
uint32_t rate_minutes = 10;
uint64_t test_clock_us_per_million = 0; // 0: the wall clock

rate_window window;
rate_sample latest{};
// The span that made rate_poll return true; later samples do not change it, so the stop message
// shows the rate that was tested.
rate_span crossing{};

// Widened before multiplying: 10080 minutes are 604800000000 us, too many for 32 bits.
uint64_t window_us() { return uint64_t{rate_minutes} * 60000000u; }

uint64_t rate_clock_us(uint64_t p) {
  if (test_clock_us_per_million == 0) return wall_clock_us();
  const uint64_t moved = p > g_config.p_start ? p - g_config.p_start : 0;
  // The product needs 128 bits, as the factor alone may be 2^40. With 60000000 us per million,
  // 5000000 numbers moved read as 300000000 us, or 5 minutes.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(moved) * test_clock_us_per_million / 1000000u);
}

rate_sample sample_at(uint64_t p) { return {rate_clock_us(p), search_factor_count()}; }

// A positive, finite decimal number such as 30, 2.5 or 1e-3.
int parse_positive(const char* text, double* out) {
  if (!text || !*text) return -1;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || *end != '\0') return -1;
  // Zero is refused, which keeps 0 free to mean an unset target; on any error the old value stays.
  if (errno == ERANGE || !std::isfinite(v) || !(v > 0)) return -2;
  *out = v;
  return 0;
}

const char* option_name(int key) {
  switch (key) {
  case key_spf_target: return "--spf-target";
  case key_fps_target: return "--fps-target";
  case key_rate_minutes: return "--rate-minutes";
  default: return "--test-clock";
  }
}

} // namespace

int apply_rate_option(int key, const char* text) {
  if constexpr (boinc_build) {
    fprintf(stderr, "%s%s is not available in the BOINC build: a work unit sieves its whole range\n",
            message_prefix(), option_name(key));
    return -4;
  }
  switch (key) {
  case key_spf_target: return parse_positive(text, &spf_target);
  case key_fps_target: return parse_positive(text, &fps_target);
  case key_rate_minutes: return parse_u32_arg(text, 1, 10080, &rate_minutes);
  case key_test_clock: return parse_u64_arg(text, 1, uint64_t{1} << 40, &test_clock_us_per_million);
  default: return -3;
  }
}

void print_rate_help() {
  if constexpr (boinc_build) return;
  printf("   --spf-target=S  Stop when seconds per factor over the last M minutes\n"
         "                   rise above S (checkpoint written, exit 0; resumable)\n");
  printf("   --fps-target=F  Stop when factors per second over the last M minutes\n"
         "                   fall below F\n");
  printf("   --rate-minutes=M  Measure the factor rate over M minutes, and test the\n"
         "                   targets once the run has lasted M minutes (default M=%u)\n",
         10u);
}

// g_config.p_start must be set by now, since the test clock counts from it.
void rate_start(uint64_t p) {
  latest = sample_at(p);
  rate_window_start(&window, window_us(), latest);
}

bool rate_poll(uint64_t p) {
  latest = sample_at(p);
  rate_window_add(&window, latest);
  if (spf_target <= 0 && fps_target <= 0) return false;
  // Without this wait, a run that has found no factor yet would cross an spf target at its first
  // poll.
  if (latest.us - window.start.us < window_us()) return false;
  const rate_span recent = rate_window_recent(window, latest);
  if (!rate_span_crosses(recent, spf_target, fps_target)) return false;
  crossing = recent;
  return true;
}

// Reuses the sample of the last rate_poll, so the line shows the same span that was tested.
void rate_status_tail(char* buf, size_t size) {
  buf[0] = '\0';
  if (spf_target <= 0 && fps_target <= 0) return;
  const rate_span recent = rate_window_recent(window, latest);
  char spf[32];
  format_spf(recent.spf(), spf, sizeof spf);
  if (spf_target > 0 && fps_target > 0)
    snprintf(buf, size, " %s sec/factor, %.4g factors/sec (%u min)", spf, recent.fps(), rate_minutes);
  else if (spf_target > 0)
    snprintf(buf, size, " %s sec/factor (%u min)", spf, rate_minutes);
  else
    snprintf(buf, size, " %.4g factors/sec (%u min)", recent.fps(), rate_minutes);
}

// Takes a fresh sample, so factors reported since the last poll count. In a run shorter than the
// window both figures start from the first sample and agree.
void print_rate_line(uint64_t p_end) {
  const rate_sample end = sample_at(p_end);
  rate_window_add(&window, end);
  const rate_span overall = rate_window_overall(window, end);
  const rate_span recent = rate_window_recent(window, end);
  char all[32], last[32];
  format_spf(overall.spf(), all, sizeof all);
  format_spf(recent.spf(), last, sizeof last);
  fprintf(stderr,
          "%sFactor rate: %" PRIu64 " factors in %.2f sieve sec., %s sec. per factor overall, %s over the last %u min.\n",
          message_prefix(), overall.factors, overall.seconds, all, last, rate_minutes);
}

void print_target_stop(uint64_t p_end) {
  char spf[32];
  format_spf(crossing.spf(), spf, sizeof spf);
  // When both targets were crossed, the spf one is reported.
  if (spf_target > 0 && crossing.spf() > spf_target) {
    fprintf(stderr, "%sStop target reached at p=%" PRIu64 ": %s sec. per factor over the last %u min. (target %g)\n",
            message_prefix(), p_end, spf, rate_minutes, spf_target);
  } else {
    fprintf(stderr, "%sStop target reached at p=%" PRIu64 ": %.4g factors per sec. over the last %u min. (target %g)\n",
            message_prefix(), p_end, crossing.fps(), rate_minutes, fps_target);
  }
}
