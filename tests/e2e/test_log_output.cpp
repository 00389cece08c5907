// korvane-cuda with standard output sent to a file, as in
// "korvane-cuda ... > run.log": status lines and factor lines must be in the
// file while the run goes on, not only when it ends. The run is far longer
// than the test waits, and writes one factor line and one status line a
// second, so a block-buffered output (4096 bytes or more) would leave the
// file empty for well over half a minute. The run is killed (SIGKILL, so
// nothing still buffered can reach the file afterwards) once both kinds of
// line are seen. And --version.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

const std::string program = KV_PROGRAM;
const std::string banner = "korvane version cuda-0.2.3b (testing)\n";

// The number k*2^64+1 = c*p for a small c and a prime 2^50 <= p < 2^59 (and
// k below 300): the one candidate of the run, listed in an ABCD file, so that
// p is the run's only factor and lies in its first chunk.
TEST(log_output, status_and_factor_lines_reach_a_file_while_the_run_goes_on) {
  std::mt19937_64 rng(20261224);
  planted_prime planted{0, 0};
  for (int tries = 0; tries < 100 && (planted.p == 0 || planted.p >= uint64_t{1} << 59); ++tries)
    planted = ref_plant_prime(64, +1, 1, 299, uint64_t{1} << 50, rng);
  ASSERT_NE(planted.p, 0u);
  ASSERT_LT(planted.p, uint64_t{1} << 59);
  ASSERT_EQ(ref_mulmod(planted.k, ref_powmod(2, 64, planted.p), planted.p), planted.p - 1);
  const std::string factor_line = ref_factor_line(planted.p, planted.k, 64, +1);
  const uint64_t pmin = planted.p - (1 << 20);
  const uint64_t pmax = planted.p + 10000000000000ull;

  temp_dir dir;
  dir.write("in.abcd", "ABCD " + std::to_string(planted.k) + "*2^$a+1 [64]\n");
  const std::string command = "exec '" + program + "' -p " + std::to_string(pmin) + " -P " +
                              std::to_string(pmax) + " -k 1 -K 299 -n 64 -N 128 -i in.abcd" +
                              " -r 1 -c 0 > run.log 2> err.log";
  spawned_program child = spawn_program("/bin/sh", {"-c", command}, dir.path);
  close(child.out_fd);
  close(child.err_fd);

  const std::regex status_line("^p=\\d+, \\S+ p/sec, \\S+ CPU cores, \\S+% done\\. .*$");
  bool status_seen = false, factor_seen = false, ended = false;
  // Seconds: far less than a 4096-byte buffer takes to fill here, far more
  // than the first status line (1 s after the start) and a sanitizer
  // build's start-up take.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(status_seen && factor_seen) && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      ended = true;
      break;
    }
    for (const std::string& line : split_lines(dir.read("run.log"))) {
      status_seen = status_seen || std::regex_match(line, status_line);
      factor_seen = factor_seen || line == factor_line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  std::string log = dir.read("run.log");
  ASSERT_FALSE(ended) << "the run ended early: " << dir.read("err.log");
  EXPECT_TRUE(status_seen) << log;
  EXPECT_TRUE(factor_seen) << factor_line << " in\n" << log;
  EXPECT_EQ(log.rfind(banner, 0), 0u) << log;
  // Whole lines only, none mixed with another: the set-up lines, whole
  // status lines, and the factor line once.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  int factor_lines = 0;
  for (const std::string& line : split_lines(log)) {
    if (line.find(" | ") != std::string::npos) {
      EXPECT_EQ(line, factor_line);
      ++factor_lines;
    }
    if (line.rfind("p=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, status_line)) << line;
    }
  }
  EXPECT_EQ(factor_lines, 1) << log;
}

TEST(log_output, version_prints_the_version_line_and_exits_0) {
  temp_dir dir;
  // kvconfig.txt is read first, as for -h: a valid one changes nothing.
  dir.write("kvconfig.txt", "report 5\n");
  for (const char* arg : {"--version", "--vers"}) {
    SCOPED_TRACE(arg);
    run_options o;
    o.cwd = dir.path;
    o.timeout_s = 60;
    run_result r = run_program(program, {arg}, o);
    EXPECT_EQ(r.shell_status(), 0);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "");
  }
}

// The input file's progress lines ("\rFound K=17\r", "\rRead K=17\r")
// overwrite each other on a terminal only: into a log (here a pipe) the
// scan and the reader print their other lines, and none of these.
TEST(log_output, input_progress_lines_only_to_a_terminal) {
  temp_dir dir;
  std::string abcd;
  for (int k = 1; k <= 49; k += 2) abcd += "ABCD " + std::to_string(k) + "*2^$a+1 [64]\n3\n";
  dir.write("t.abcd", abcd);
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 60;
  run_result r = run_program(program, {"-p", "1e12", "-P", "1000001e6", "-i", "t.abcd", "-q"}, o);
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.out.find("Scanning ABCD file...\nFound K's from 1 to 49.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Reading ABCD file.\nRead 50 terms from ABCD format input file `t.abcd'\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
}

} // namespace
