// Black-box tests of the driver's options and configuration file: command
// lines run on the driver harness (pass-through search layer) in a temporary
// directory, with the expected message on standard error, the exit status,
// and no sieve started after a rejection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string program = KV_DRIVER_PROGRAM;
const std::string banner = "korvane version cuda-0.2.3b (testing)\n";

// The driver's help lines of the standalone build, in order.
const std::string driver_help =
    "-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n"
    "-P --pmax=P1       Sieve end: p < P1 <= 2^62 (default P1=P0+10^9)\n"
    "-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31\n"
    "-B --blocksize=N   Sieve in blocks of N bytes (default N=524288)\n"
    "-C --chunksize=N   Process blocks in chunks of N bytes (default N=16384)\n"
    "   --blocks=N      Sieve up to N blocks ahead (default N=2)\n"
    "-c --checkpoint=N  Checkpoint every N seconds (default N=300)\n"
    "-q --quiet         Don't print factors to screen\n"
    "-r --report=N      Report status every N seconds (default N=60)\n"
    "-t --nthreads=N    Start N threads on N GPUs (default N=1)\n"
    "-z --priority=N    Set process priority to nice N or {idle,low,normal}\n"
    "-T --cputhreads=N  Run CPU work on N threads (default N=all CPUs allowed)\n"
    "-h --help          Print this help\n"
    "   --version       Print the version line\n";
// The memory cap's lines, after the stop targets' (which the BOINC build has not).
const std::string memory_help =
    "   --memory=SIZE   Use at most SIZE bytes, 1G = 10^9, 1g = 2^30 (default:\n"
    "                   ulimit -v, RLIMIT_DATA or the cgroup's memory.max)\n";

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, const std::string& prog = program) {
  run_options options;
  options.cwd = dir.path;
  options.env = env;
  options.timeout_s = 60;
  return run_program(prog, args, options);
}

struct reject_case {
  std::vector<std::string> args;
  std::string config;  // kvconfig.txt content, empty for none
  std::string message; // expected on standard error; "<prog>" stands for argv[0]
};

std::string expand(std::string text) {
  const std::string marker = "<prog>";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
    text.replace(at, marker.size(), program);
  return text;
}

TEST(driver_options, rejections_exit_1_before_the_sieve_starts) {
  const reject_case cases[] = {
      {{"-p", "2"}, "", "<prog>: out of range argument -p 2\n"},
      {{"--pmin=4611686018427387904"}, "", "<prog>: out of range argument --pmin 4611686018427387904\n"},
      {{"--pmax", "2^62"}, "", "<prog>: invalid argument --pmax 2^62\n"},
      {{"-Q", "1b32"}, "", "<prog>: out of range argument -Q 1b32\n"},
      {{"--blocksi=1K"}, "", "<prog>: out of range argument --blocksize 1K\n"},
      {{"--blocks=5"}, "", "<prog>: out of range argument --blocks 5\n"},
      {{"-z", "20"}, "", "<prog>: out of range argument -z 20\n"},
      {{"--priority=Idle"}, "", "<prog>: invalid argument --priority Idle\n"},
      {{"-t", "0"}, "", "<prog>: out of range argument -t 0\n"},
      {{"--nthreads=33"}, "", "<prog>: out of range argument --nthreads 33\n"},
      {{"-T", "0"}, "", "<prog>: out of range argument -T 0\n"},
      {{"--cputhreads=2x"}, "", "<prog>: invalid argument --cputhreads 2x\n"},
      {{"-c", ""}, "", "<prog>: invalid argument -c \n"},
      {{"-r", "1.5e3"}, "", "<prog>: invalid argument -r 1.5e3\n"},
      {{"stray", "-p", "2"}, "", "<prog>: out of range argument -p 2\n"}, // options after non-options
      // Arguments that are no options: after the options, and after a lone --.
      {{"terms.abcd", "-P", "1000"}, "", "<prog>: unexpected argument `terms.abcd': every value follows its option (such as -i FILE)\n"},
      {{"-P", "1000", "--", "-p", "2"}, "", "<prog>: unexpected argument `-p': every value follows its option (such as -i FILE)\n"},
      // getopt_long's own messages: only the option is checked, not the wording.
      {{"--bloc=3"}, "", "bloc"},
      {{"--nosuch"}, "", "nosuch"},
      {{"-p"}, "", "p"},
      {{"--quiet=yes"}, "", "quiet"},
      // The configuration file, read before the command line.
      {{}, "rep 30\n", "kvconfig.txt: unrecognised option `rep'\n"},
      {{}, "pmax #5e12\n", "kvconfig.txt: invalid argument pmax #5e12\n"},
      {{}, "pmin = 2\n", "kvconfig.txt: out of range argument pmin 2\n"},
      {{}, "quiet on\n", "kvconfig.txt: option `quiet' doesn't allow an argument\n"},
      {{}, "report\n", "kvconfig.txt: option `report' requires an argument\n"},
      {{"-h"}, "nthreads 0\n", "kvconfig.txt: out of range argument nthreads 0\n"},
      {{}, "cputhreads 1025\n", "kvconfig.txt: out of range argument cputhreads 1025\n"},
  };
  for (const reject_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " config: " + c.config);
    temp_dir dir;
    if (!c.config.empty()) dir.write("kvconfig.txt", c.config);
    run_result r = run_in(dir, c.args);
    EXPECT_EQ(r.shell_status(), 1);
    EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.out.rfind(banner, 0), 0u) << "stdout: " << r.out;
    EXPECT_EQ((r.out + r.err).find("Sieve started"), std::string::npos);
  }
  // POSIXLY_CORRECT: the first non-option ends the options, and is refused.
  temp_dir dir;
  run_result r = run_in(dir, {"-P", "1000", "stray", "-p", "2"}, {"POSIXLY_CORRECT=1"});
  EXPECT_EQ(r.shell_status(), 1);
  EXPECT_NE(r.err.find(expand("<prog>: unexpected argument `stray'")), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << r.err;
}

TEST(driver_options, help_prints_the_driver_lines_and_exits_0) {
  temp_dir dir;
  run_result r = run_in(dir, {"-h"});
  EXPECT_EQ(r.shell_status(), 0);
  EXPECT_EQ(r.out.rfind(banner + driver_help, 0), 0u) << "stdout: " << r.out;
  EXPECT_NE(r.out.find(memory_help), std::string::npos) << "stdout: " << r.out;
  EXPECT_EQ((r.out + r.err).find("Sieve started"), std::string::npos);

  // A help line in the file is acted on after the command line is read.
  dir.write("kvconfig.txt", "# settings\nhelp\n");
  r = run_in(dir, {"--report=5"});
  EXPECT_EQ(r.shell_status(), 0);
  EXPECT_NE(r.out.find(driver_help), std::string::npos) << "stdout: " << r.out;
  r = run_in(dir, {"--report=x"});
  EXPECT_EQ(r.shell_status(), 1);
  EXPECT_NE(r.err.find(program + ": invalid argument --report x\n"), std::string::npos);
}

// --version: the version line alone, status 0, whatever else the command
// line holds (-h excepted); -h is unchanged by it.
TEST(driver_options, version_prints_only_the_version_line) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> lines = {{"--version"}, {"-p", "1e12", "--version"}, {"--versio"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    run_result r = run_in(dir, args);
    EXPECT_EQ(r.shell_status(), 0);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "");
  }
  run_result r = run_in(dir, {"--version", "-h"});
  EXPECT_EQ(r.shell_status(), 0);
  EXPECT_EQ(r.out.rfind(banner + driver_help, 0), 0u) << "stdout: " << r.out;
  EXPECT_TRUE(dir.list().empty()) << "no file written";
}

// Command lines that are accepted: the small range runs to its end.
struct accept_case {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string started; // the expected "Sieve started" line (standard error)
};

TEST(driver_options, accepted_forms_start_the_sieve) {
  const accept_case cases[] = {
      {{"--rep=30", "-P", "1000"}, {}, "Sieve started: 3 <= p < 1000\n"},
      {{"-p101", "--pmax=1k", "-q"}, {}, "Sieve started: 101 <= p < 1024\n"},
  };
  for (const accept_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    temp_dir dir;
    run_result r = run_in(dir, c.args, c.env);
    EXPECT_EQ(r.shell_status(), 0) << "stderr: " << r.err;
    EXPECT_NE(r.err.find(c.started), std::string::npos) << "stderr: " << r.err;
  }
}

TEST(driver_options, file_values_are_replaced_by_the_command_line) {
  temp_dir dir;
  dir.write("kvconfig.txt", "pmin=101\npmax 5e12 # the rest is ignored\n");
  run_result r = run_in(dir, {"--pmax=2000"});
  EXPECT_EQ(r.shell_status(), 0) << "stderr: " << r.err;
  EXPECT_NE(r.err.find("Sieve started: 101 <= p < 2000\n"), std::string::npos) << r.err;
}

#ifdef KV_BOINC_PROGRAM
// The BOINC build runs one worker on the main thread: no -t at all.
TEST(driver_options, boinc_build_has_no_nthreads) {
  std::string help = driver_help;
  const std::string t_line = "-t --nthreads=N    Start N threads on N GPUs (default N=1)\n";
  help.erase(help.find(t_line), t_line.size());
  temp_dir dir;
  run_result r = run_in(dir, {"-h"}, {}, KV_BOINC_PROGRAM);
  EXPECT_EQ(r.shell_status(), 0);
  EXPECT_NE(r.out.find(help + memory_help), std::string::npos) << "stdout: " << r.out;
  EXPECT_EQ(r.out.find("nthreads"), std::string::npos);

  temp_dir other;
  r = run_in(other, {"-t", "2"}, {}, KV_BOINC_PROGRAM);
  EXPECT_EQ(r.shell_status(), 1);
  EXPECT_EQ((r.out + r.err).find("Sieve started"), std::string::npos);
  other.write("kvconfig.txt", "nthreads 2\n");
  r = run_in(other, {}, {}, KV_BOINC_PROGRAM);
  EXPECT_EQ(r.shell_status(), 1);
  EXPECT_NE(r.err.find("kvconfig.txt: unrecognised option `nthreads'\n"), std::string::npos)
      << "stderr: " << r.err;
}
#endif

} // namespace
