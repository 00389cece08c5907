// Helpers of bench/run.sh, one binary with subcommands:
//
//   kv-bench-tool run STATS -- PROGRAM ARGS...
//       Runs PROGRAM (stdout and stderr inherited), waits for it with wait4
//       and writes one line to STATS:
//         wall_s=.. user_s=.. sys_s=.. maxrss_kb=.. status=..
//       status is the exit status, or 128+signal. The tool exits with 0.
//       While the program runs, the CPU time of each of its threads is read
//       from /proc/PID/task/*/stat every 20 ms; the line also holds
//         main_cpu_s=.. first_cpu_s=.. rest_cpu_s=.. threads=..
//       for the main thread, the first thread it created (lowest other
//       thread id: korvane-cuda's worker 0, which starts the host pool) and
//       all the others (the host backend's pool), up to the last sample.
//   kv-bench-tool ncpus
//       Number of CPUs in this process's affinity mask.
//   kv-bench-tool cpus N
//       The first N CPUs of the affinity mask as a taskset list ("0,1,2").
//   kv-bench-tool clock
//       Core clock in MHz measured with a chain of dependent integer adds
//       (one cycle each on every x86-64 core of the last 20 years): prints
//       "measured MHz" or "0" where the probe is not available.
//   kv-bench-tool abcd FILE MB
//       Writes an ABCD sieve file of about MB megabytes: odd k from 3 up,
//       one block per k, first exponent 1000, delta lines 1..39 (pseudo-random,
//       mean 20) while n stays below 600000. Prints
//         kmin=.. kmax=.. nmin=.. nmax=.. terms=.. bytes=..
//       (nmax exclusive: one above the largest n written).
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double tv_s(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Adds the CPU seconds (user + system) of every thread of pid to cpu, keeping
// the largest value seen per thread id.
void sample_threads(pid_t pid, std::map<long, double>& cpu) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char stat_path[384], buf[1024];
    snprintf(stat_path, sizeof stat_path, "%s/%s/stat", path, e->d_name);
    FILE* f = fopen(stat_path, "r");
    if (f == nullptr) continue;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* rp = strrchr(buf, ')');
    if (rp == nullptr) continue;
    unsigned long ut = 0, st = 0;
    // After "(comm)": state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime.
    if (sscanf(rp + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
      continue;
    double v = static_cast<double>(ut + st) / tick;
    long tid = strtol(e->d_name, nullptr, 10);
    double& slot = cpu[tid];
    slot = std::max(slot, v);
  }
  closedir(d);
}

int cmd_run(int argc, char** argv) {
  // argv: run STATS -- PROGRAM ARGS...
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: kv-bench-tool run STATS -- PROGRAM ARGS...\n");
    return 2;
  }
  const char* stats = argv[2];
  double t0 = now_s();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[4], argv + 4);
    perror(argv[4]);
    _exit(127);
  }
  std::map<long, double> cpu;
  std::mutex cpu_lock;
  std::atomic<bool> ended{false};
  std::thread sampler([&] {
    while (!ended.load()) {
      {
        std::lock_guard<std::mutex> g(cpu_lock);
        sample_threads(pid, cpu);
      }
      usleep(20000);
    }
  });
  // Wait for the end without reaping, so that the last sample still reads
  // this process and no other.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  double wall = now_s() - t0;
  ended = true;
  sampler.join();
  int wstatus = 0;
  rusage ru{};
  pid_t r;
  do {
    r = wait4(pid, &wstatus, 0, &ru);
  } while (r < 0 && errno == EINTR);
  double main_cpu = 0, first_cpu = 0, rest_cpu = 0;
  bool first = true;
  for (const auto& [tid, v] : cpu) {
    if (tid == pid) {
      main_cpu = v;
    } else if (first) {
      first_cpu = v;
      first = false;
    } else {
      rest_cpu += v;
    }
  }
  int status = 0;
  if (r < 0) {
    perror("wait4");
    status = 255;
  } else if (WIFEXITED(wstatus)) {
    status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    status = 128 + WTERMSIG(wstatus);
  }
  FILE* f = fopen(stats, "w");
  if (f == nullptr) {
    perror(stats);
    return 2;
  }
  fprintf(f,
          "wall_s=%.4f user_s=%.4f sys_s=%.4f maxrss_kb=%ld status=%d main_cpu_s=%.2f "
          "first_cpu_s=%.2f rest_cpu_s=%.2f threads=%zu\n",
          wall, tv_s(ru.ru_utime), tv_s(ru.ru_stime), ru.ru_maxrss, status, main_cpu, first_cpu,
          rest_cpu, cpu.size());
  fclose(f);
  return 0;
}

std::vector<int> affinity_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

int cmd_cpus(int argc, char** argv) {
  std::vector<int> cpus = affinity_cpus();
  size_t n = cpus.size();
  if (argc >= 3) n = std::min(n, static_cast<size_t>(std::max(1L, strtol(argv[2], nullptr, 10))));
  for (size_t i = 0; i < n; ++i) printf(i ? ",%d" : "%d", cpus[i]);
  printf("\n");
  return 0;
}

#if defined(__x86_64__)
// 8 dependent adds per iteration; dec/jnz run beside them, so one iteration
// takes 8 cycles.
double chain_seconds(uint64_t iterations) {
  uint64_t a = 1, b = 3, n = iterations;
  double t0 = now_s();
  asm volatile(
      "1:\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "add %1, %0\n\t"
      "dec %2\n\t"
      "jnz 1b\n\t"
      : "+r"(a), "+r"(b), "+r"(n)
      :
      : "cc");
  return now_s() - t0;
}

int cmd_clock() {
  uint64_t iters = 1000000;
  while (chain_seconds(iters) < 0.02 && iters < (uint64_t{1} << 40)) iters *= 2;
  // About 0.05 s per trial; the best of 9 trials (the least disturbed).
  double t = chain_seconds(iters);
  iters = static_cast<uint64_t>(static_cast<double>(iters) * 0.05 / t) + 1;
  double best = 1e30;
  for (int i = 0; i < 9; ++i) best = std::min(best, chain_seconds(iters));
  printf("%.0f\n", 8.0 * static_cast<double>(iters) / best / 1e6);
  return 0;
}
#else
int cmd_clock() {
  printf("0\n");
  return 0;
}
#endif

int cmd_abcd(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: kv-bench-tool abcd FILE MB\n");
    return 2;
  }
  const char* name = argv[2];
  double mb = strtod(argv[3], nullptr);
  uint64_t target = static_cast<uint64_t>(mb * 1e6);
  FILE* f = fopen(name, "w");
  if (f == nullptr) {
    perror(name);
    return 2;
  }
  static char buf[1 << 20];
  setvbuf(f, buf, _IOFBF, sizeof buf);
  const uint32_t n_first = 1000, n_limit = 600000;
  uint64_t k = 3, bytes = 0, terms = 0;
  uint32_t nmax_seen = n_first;
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  while (bytes < target) {
    int w = fprintf(f, "ABCD %" PRIu64 "*2^$a+1 [%u] // Sieved to 1000000000000 (benchmark file)\n",
                    k, n_first);
    bytes += static_cast<uint64_t>(w);
    ++terms;
    uint32_t n = n_first;
    for (;;) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      uint32_t d = 1 + static_cast<uint32_t>((rng >> 33) % 39);
      if (n + d >= n_limit) break;
      n += d;
      w = fprintf(f, "%u\n", d);
      bytes += static_cast<uint64_t>(w);
      ++terms;
    }
    nmax_seen = std::max(nmax_seen, n);
    k += 2;
  }
  if (fclose(f) != 0) {
    perror(name);
    return 2;
  }
  printf("kmin=3 kmax=%" PRIu64 " nmin=%u nmax=%u terms=%" PRIu64 " bytes=%" PRIu64 "\n", k - 2,
         n_first, nmax_seen + 1, terms, bytes);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string c = argv[1];
    if (c == "run") return cmd_run(argc, argv);
    if (c == "ncpus") {
      printf("%zu\n", affinity_cpus().size());
      return 0;
    }
    if (c == "cpus") return cmd_cpus(argc, argv);
    if (c == "clock") return cmd_clock();
    if (c == "abcd") return cmd_abcd(argc, argv);
  }
  fprintf(stderr, "usage: kv-bench-tool run|ncpus|cpus|clock|abcd ...\n");
  return 2;
}
