// The status line and the three timing lines. Speeds are speeds of the
// position p through the range: rate = (p - last_report_p) / (now -
// last_report_us) numbers per microsecond, which is millions per second.
// done is measured from pmin; the ETA extrapolates only this run's progress,
// from p_start and sieve_start_seconds.
#include "driver/status.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <ctime>

#include "base/platform.h"
#include "driver/run_state.h"
#include "base/util.h"

void format_rate(double rate, char* buf, size_t size) {
  // An interval of zero length: 0/0 is printed "nan" (glibc would show the
  // sign bit of x86's default NaN as "-nan"), x/0 as the C library's "inf";
  // neither gets a unit.
  if (std::isnan(rate)) {
    snprintf(buf, size, "nan");
    return;
  }
  if (std::isinf(rate)) {
    snprintf(buf, size, "%f", rate);
    return;
  }
  const char* unit = "M";
  if (rate < 1) {
    rate *= 1000;
    unit = "K";
    if (rate < 1) {
      rate *= 1000;
      unit = "";
    }
  }
  int decimals = rate < 10 ? 3 : rate < 100 ? 2 : rate < 1000 ? 1 : 0;
  snprintf(buf, size, "%.*f%s", decimals, rate, unit);
}

// "ETA %d %b %H:%M" for fraction f of this run done, or "" when f is not
// above 0 or the local time cannot be had or formatted.
static void format_eta(double f, char* buf, size_t size) {
  buf[0] = '\0';
  if (!(f > 0)) return;
  int64_t start = g_state.clock.sieve_start_seconds;
  double elapsed = static_cast<double>(calendar_seconds() - start);
  time_t eta = static_cast<time_t>(static_cast<double>(start) + elapsed / f);
  tm local;
  if (!localtime_r(&eta, &local)) return;
  if (strftime(buf, size, "ETA %d %b %H:%M", &local) == 0) buf[0] = '\0';
}

void print_status(uint64_t now, uint64_t cpu, uint64_t p, const char* tail) {
  const run_clock& c = g_state.clock;
  double done = static_cast<double>(p - g_config.pmin) /
                static_cast<double>(g_config.pmax - g_config.pmin);
  double interval = static_cast<double>(now - c.last_report_us);
  char rate[32];
  format_rate(static_cast<double>(p - c.last_report_p) / interval, rate, sizeof rate);
  double cores = static_cast<double>(cpu - c.last_report_cpu_us) / interval;
  double f = static_cast<double>(p - g_config.p_start) /
             static_cast<double>(g_config.pmax - g_config.p_start);
  char eta[32];
  format_eta(f, eta, sizeof eta);
  // Quiet runs overwrite one line; otherwise factor lines may come between
  // status lines, so each gets its own. One call with its ending, so that a
  // worker's factor line cannot land inside the status line.
  printf("p=%" PRIu64 ", %s p/sec, %.2f CPU cores, %.1f%% done. %s%s  %c", p, rate, cores,
         done * 100, eta, tail, g_config.quiet ? '\r' : '\n');
  if (g_config.quiet) fflush(stdout);
}

void line_buffer_stdout() {
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IOLBF, 0);
}

void print_timing_lines(uint64_t p_end) {
  const run_clock& c = g_state.clock;
  uint64_t end = wall_clock_us();
  uint64_t cpu_end = process_cpu_us();
  auto seconds = [](uint64_t us) { return static_cast<double>(us) / 1e6; };
  double moved = static_cast<double>(p_end - g_config.p_start) * 1e6;
  double sieve_wall = static_cast<double>(end - c.sieve_start_us);
  double sieve_cpu = static_cast<double>(cpu_end - c.sieve_start_cpu_us);
  fprintf(stderr, "%sElapsed time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          message_prefix(), seconds(end - c.program_start_us),
          seconds(c.sieve_start_us - c.program_start_us), seconds(end - c.sieve_start_us),
          moved / sieve_wall);
  fprintf(stderr, "%sProcessor time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          message_prefix(), seconds(cpu_end), seconds(c.sieve_start_cpu_us),
          seconds(cpu_end - c.sieve_start_cpu_us), moved / sieve_cpu);
  fprintf(stderr, "%sAverage processor utilization: %.2f (init), %.2f (sieve)\n",
          message_prefix(),
          static_cast<double>(c.sieve_start_cpu_us) /
              static_cast<double>(c.sieve_start_us - c.program_start_us),
          sieve_cpu / sieve_wall);
}
