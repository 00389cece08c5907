// Support of the hardening tests (faults, limits, signals under load): a child
// process runner that, unlike run_program, can send several signals, each on
// its own trigger (a text on stdout or stderr, a file created or renamed into
// the working directory, seen through inotify at once, or a time since the
// start), calls a hook just before each signal (to copy the checkpoint then on
// disk), counts the files renamed into the directory (each checkpoint lands by
// a rename) and reports the child's own peak resident set size (wait4).
// Header only: it is used by the e2e_hardening sources alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace hardening {

// Line 1 of a checkpoint: parsed, and its checksum holds.
struct checkpoint_line {
  uint64_t pmin = 0, p = 0, count = 0, sum = 0;
};

// Line 1 parses, its checksum holds, and a second line (the search layer's)
// follows in full.
inline bool whole_checkpoint(const std::string& text, checkpoint_line* c) {
  uint64_t checksum = 0;
  int n = sscanf(text.c_str(),
                 "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64
                 ",checksum=0x%" SCNx64 "\n",
                 &c->pmin, &c->p, &c->count, &c->sum, &checksum);
  size_t first = text.find('\n');
  bool second = first != std::string::npos && first + 1 < text.size() && text.back() == '\n';
  return n == 5 && second && checksum == c->pmin + c->p + c->count + c->sum;
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Factor lines "p | k*2^n+1" reported as unsaved on standard error.
inline std::vector<std::string> unsaved_lines(const std::string& err) {
  std::vector<std::string> out;
  const std::string tag = "UNSAVED: ";
  for (const std::string& line : split_lines(err)) {
    size_t at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

inline uint32_t found_count(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|[\n\r])Found (\\d+) factors?\n"))) return UINT32_MAX;
  return static_cast<uint32_t>(std::stoul(m[2]));
}

// One signal of a run: sent once its trigger has fired and `delay_s` more
// seconds have passed.
struct signal_event {
  enum trigger_kind { at_start, on_text, on_file_created, on_file_renamed } kind = at_start;
  std::string what; // the text, or the start of a file name in the working directory
  double delay_s = 0;
  int signal = SIGINT;
  std::function<void()> before; // called right before the signal is sent
  // Filled in by the run:
  bool sent = false;
  double sent_at_s = 0; // seconds since the start
  size_t err_read_at_send = 0; // bytes of standard error read when it was sent
};

struct hard_result : run_result {
  long max_rss_kb = 0;      // peak resident set size of the child
  double elapsed_s = 0;     // wall time of the child
  size_t renames = 0;       // files renamed into the directory (checkpoints)
  std::vector<signal_event> events;
};

struct hard_options {
  std::string cwd;
  double timeout_s = 300;
  std::vector<signal_event> events;
  std::string watch_rename; // name counted in hard_result::renames
};

inline hard_result run_hard(const std::string& program, const std::vector<std::string>& args,
                            hard_options options) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, options.cwd.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    throw std::runtime_error("inotify failed");
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const spawned_program child = spawn_program(program, args, options.cwd);
  const pid_t pid = child.pid;
  hard_result r;
  r.events = std::move(options.events);
  std::vector<double> fired(r.events.size(), -1); // trigger time, -1: not yet
  auto seconds = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
  for (size_t i = 0; i < r.events.size(); ++i)
    if (r.events[i].kind == signal_event::at_start) fired[i] = 0;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}, {watch, POLLIN, 0}};
    poll(fds, 3, 2);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      bool& open_flag = i == 0 ? out_open : err_open;
      if (!open_flag || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        open_flag = false;
      else
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    const double now = seconds();
    if (fds[2].revents & POLLIN) {
      alignas(inotify_event) char events[8192];
      ssize_t n;
      while ((n = read(watch, events, sizeof events)) > 0) {
        for (char* at = events; at < events + n;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          std::string name = e->len ? e->name : "";
          if ((e->mask & IN_MOVED_TO) && name == options.watch_rename) ++r.renames;
          for (size_t i = 0; i < r.events.size(); ++i) {
            const signal_event& ev = r.events[i];
            // A file name is matched by its start: "kvcheck1e12.txt" also
            // stands for a temporary file of that checkpoint.
            if (fired[i] >= 0 || name.rfind(ev.what, 0) != 0) continue;
            if ((ev.kind == signal_event::on_file_created && (e->mask & IN_CREATE)) ||
                (ev.kind == signal_event::on_file_renamed && (e->mask & IN_MOVED_TO)))
              fired[i] = now;
          }
          at += sizeof(inotify_event) + e->len;
        }
      }
    }
    for (size_t i = 0; i < r.events.size(); ++i) {
      signal_event& ev = r.events[i];
      if (fired[i] < 0 && ev.kind == signal_event::on_text &&
          (r.out.find(ev.what) != std::string::npos || r.err.find(ev.what) != std::string::npos))
        fired[i] = now;
      if (fired[i] >= 0 && !ev.sent && now >= fired[i] + ev.delay_s) {
        if (ev.before) ev.before();
        kill(pid, ev.signal);
        ev.sent = true;
        ev.sent_at_s = seconds();
        ev.err_read_at_send = r.err.size();
      }
    }
    if (now > options.timeout_s) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
  }
  close(child.out_fd);
  close(child.err_fd);
  close(watch);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.elapsed_s = seconds();
  r.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

// The seconds of the sieve in the run's "Elapsed time" line (0 when absent).
inline double sieve_seconds(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("Elapsed time: [0-9.]+ sec\\. \\([0-9.]+ init \\+ ([0-9.]+) sieve\\)")))
    return 0;
  return std::stod(m[1]);
}

// A slow range of the real program at 1e12: small k (nstep 25) and 10^6 n, so
// that the host backend spends its time on the n walk and the range can stay
// small for the reference. Its width is calibrated to the machine (and the
// sanitizer, and however fast the host kernels are) by a probe run, so that
// runs last about the asked time anywhere.
struct slow_run {
  uint64_t lo = 1000000000000ull, hi = 0;
  uint32_t nmin = 64, nmax = 4000000;
  std::vector<std::string> args(const std::vector<std::string>& more) const {
    std::vector<std::string> a = {"-p", "1e12", "-P", std::to_string(hi), "-k", "1", "-K", "50000",
                                  "-n", std::to_string(nmin), "-N", std::to_string(nmax), "-d", "0",
                                  "-m", "1", "-q"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Width for a run of about `seconds` with `threads` workers here (a probe
// over 1e6 first, once per thread count), in steps of 1e6, 2e6 .. 4e8.
inline slow_run calibrated(double seconds, int threads) {
  static std::map<int, double> probe_seconds;
  const double probe_width = 1e6;
  slow_run s;
  if (!probe_seconds.count(threads)) {
    temp_dir probe;
    s.hi = s.lo + static_cast<uint64_t>(probe_width);
    run_options o;
    o.cwd = probe.path;
    run_result r = run_program(KV_PROGRAM, s.args({"-t", std::to_string(threads)}), o);
    probe_seconds[threads] = std::max(sieve_seconds(r.err), 0.01);
  }
  double width = std::clamp(probe_width * seconds / probe_seconds[threads], 2e6, 4e8);
  s.hi = s.lo + static_cast<uint64_t>(width / 1e6) * 1000000;
  return s;
}

// Count and sum of the primes of [lo, hi) below any p, from one prime list.
struct prefix_totals {
  prefix_totals(uint64_t lo, uint64_t hi) : primes(reference_primes(lo, hi)) {
    sums.reserve(primes.size() + 1);
    sums.push_back(0);
    for (uint64_t p : primes) sums.push_back(sums.back() + p);
  }
  totals below(uint64_t p) const {
    size_t i = static_cast<size_t>(std::lower_bound(primes.begin(), primes.end(), p) - primes.begin());
    return {i, sums[i]};
  }
  totals all() const { return {primes.size(), sums.back()}; }
  std::vector<uint64_t> primes;
  std::vector<uint64_t> sums;
};

} // namespace hardening
